// The person-probe subcommand runs the Python worker on a work directory's keyframes; its
// documents must be what the engine's readers, the naming plan and identity fusion accept.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "common/engine_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/character_naming/character_naming.hpp"
#include "velmora/pipeline/character_naming/probe_documents.hpp"
#include "velmora/pipeline/identity_fusion/identity_fusion.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;

namespace {

// scikit-image's astronaut photograph: a frontal face the cascade finds.
const fs::path kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

class PersonProbe : public EngineFixture {
protected:
    // The engine root must exist before the copy, and the base SetUp creates it as a parent of the
    // Python root. The real worker sources are copied, so these tests run the actual detector
    // code.
    void SetUp() override {
        EngineFixture::SetUp();
        fs::copy(fs::path(VELMORA_SOURCE_DIR) / "python", engine_root() / "python", fs::copy_options::recursive);
        // The first python3 on PATH may lack OpenCV; the worker's dispatcher finds Debian's.
        env.unset("VELMORA_PYTHON_BIN");
        // ffmpeg does not create output folders, so this one must exist before keyframe() is
        // called.
        fs::create_directories(keyframes());
    }
    fs::path work() const { return dir / "work"; }
    fs::path keyframes() const { return work() / "structured_data" / "keyframes"; }

    // One keyframe made by ffmpeg from `input` args, e.g. {"-i", png} or a lavfi colour.
    void keyframe(const std::string& name, std::vector<std::string> input) {
        // -nostdin keeps ffmpeg off the test's own input, and -y lets it overwrite a frame without
        // asking.
        std::string command = "ffmpeg -nostdin -v error -y";
        // Single quotes carry spaces and shell characters through std::system; an argument must
        // therefore not contain a single quote itself.
        for (const auto& arg : input) command += " '" + arg + "'";
        command += " -frames:v 1 '" + (keyframes() / name).string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Plain frames with nothing to detect. Their numbers fall between those of the photograph
    // frames, so a cluster listing 0001, 0005 and 0009 must have been chosen by content.
    void colour_frames() {
        keyframe("0003.jpg", {"-f", "lavfi", "-i", "color=red:s=320x240"});
        keyframe("0007.jpg", {"-f", "lavfi", "-i", "color=0x3060a0:s=320x240"});
    }
    // A missing or unreadable document becomes a null Json, so the caller's comparison fails
    // instead of this helper.
    Json document(const char* folder, const char* file) const {
        return core::read_json_checked(work() / folder / file).value_or(Json());
    }
};

}  // namespace

TEST_F(PersonProbe, AstronautShotsGiveOneFaceClusterThatNamingAndFusionAccept) {
    ASSERT_TRUE(fs::exists(kAstronaut)) << "install python3-skimage";
    // The same face as it is, resized and mirrored: three different images that must still land in
    // one cluster.
    keyframe("0001.jpg", {"-i", kAstronaut.string()});
    keyframe("0005.jpg", {"-i", kAstronaut.string(), "-vf", "scale=400:400"});
    keyframe("0009.jpg", {"-i", kAstronaut.string(), "-vf", "hflip"});
    colour_frames();

    const auto result = run({"person-probe", work().string()});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find("1 face clusters"), std::string::npos) << result.out;

    const auto faces = pipeline::index_rows_by_id(document("character_probe_face", "characters_visual.json"),
                                                  "characters", "visual_character_id");
    // Asserted before the lookup below, because at() throws when the id is absent.
    ASSERT_EQ(faces.size(), 1u);
    const Json& cluster = faces.at("V01");
    EXPECT_EQ(cluster["sample_frames"], Json::array({"0001", "0005", "0009"}));
    EXPECT_EQ(cluster["count"], 3);
    const auto samples = pipeline::cluster_samples(cluster);
    ASSERT_EQ(samples.size(), 3u);
    const auto probe_dir = fs::canonical(work() / "character_probe_face");
    for (const auto& crop : cluster["sample_crops"]) {
        // Crop paths are relative to the probe folder. canonical() throws for a path that does not
        // exist, so this also proves that each listed crop was written.
        const auto path = fs::canonical(probe_dir / crop.get<std::string>());
        // Each crop must lie exactly one folder below the probe folder.
        EXPECT_EQ(path.parent_path().parent_path(), probe_dir);
        // These three bytes open a JPEG file, so the content is checked and not just the name.
        EXPECT_TRUE(read_file(path).starts_with("\xFF\xD8\xFF")) << path;
    }
    for (const auto& sample : samples) EXPECT_EQ(sample["bbox"].size(), 4u);
    // Body clusters are optional here (HOG is weak on this photograph) but must be readable.
    const Json bodies = document("character_probe_body", "persons_visual.json");
    ASSERT_TRUE(bodies.contains("persons"));
    EXPECT_TRUE(bodies["persons"].is_array());
    // With no bodies found the loop runs zero times and the test still passes.
    for (const auto& [id, body] : pipeline::index_rows_by_id(bodies, "persons", "person_visual_id"))
        EXPECT_EQ(id[0], 'P');
    EXPECT_TRUE(fs::is_regular_file(work() / "character_probe_face" / "characters_visual.json"));
    for (const auto& entry : fs::directory_iterator(work() / "character_probe_face"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    auto plan = pipeline::build_character_naming_plan(work(), {});
    // Two separate checks: the call succeeded, and it returned a plan. The message tells the two
    // failures apart.
    ASSERT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().display());
    ASSERT_EQ((*plan)->batches.size(), 1u);
    const auto& content = (*plan)->batches[0].content;
    ASSERT_EQ(content.size(), 3u);  // summary, label, one crop
    EXPECT_EQ(content[1]["text"], "[V01] 代表图");
    EXPECT_EQ(content[2]["type"], "image_url");

    // Stands in for the naming step's result by tying CH01 to the cluster V01. It must be on disk
    // before fusion runs.
    write_file(work() / "structured_data" / "characters.json",
               R"({"characters": [{"character_id": "CH01", "name": "宇航员", "confidence": 0.95,
                   "visual_character_ids": ["V01"]}]})");
    auto report = pipeline::run_identity_fusion(work(), {});
    ASSERT_TRUE(report) << report.error().display();
    const Json decisions = core::read_json_checked(*report).value()["decisions"];
    // Further decisions are allowed; only the first is examined, and it must be the one for V01.
    ASSERT_GE(decisions.size(), 1u);
    EXPECT_EQ(decisions[0]["visual_id"], "V01");
    EXPECT_EQ(decisions[0]["decision"], "auto_merge");
    // Fusion must carry the cluster's frame list over unchanged.
    EXPECT_EQ(decisions[0]["sample_frames"], cluster["sample_frames"]);
}

// Finding nobody is a success: both documents are still written, each holding just an empty list.
TEST_F(PersonProbe, ColourFramesOnlyGiveEmptyLists) {
    colour_frames();
    const auto result = run({"person-probe", work().string()});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(document("character_probe_face", "characters_visual.json"), (Json{{"characters", Json::array()}}));
    EXPECT_EQ(document("character_probe_body", "persons_visual.json"), (Json{{"persons", Json::array()}}));
    auto plan = pipeline::build_character_naming_plan(work(), {});
    ASSERT_TRUE(plan && *plan);
    // With no clusters to name there is still a plan, and it carries a prepared table.
    EXPECT_TRUE((*plan)->prepared_table);
}

// The worker runs in the Python root; a work folder named relative to the engine's folder must
// reach it absolute.
TEST_F(PersonProbe, RelativeWorkFolderIsTheEnginesFolder) {
    colour_frames();
    const fs::path here = fs::canonical(dir.path());
    // Allows 120 seconds in place of run_in's default of 30.
    const auto result = run_in(here, {"person-probe", "work"}, std::chrono::seconds(120));
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(document("character_probe_face", "characters_visual.json"), (Json{{"characters", Json::array()}}));
    // A relative path passed on as it stands would resolve in the worker's own folder and could
    // leave output here.
    EXPECT_FALSE(fs::exists(python_root() / "work"));
}

TEST_F(PersonProbe, MissingKeyframeFolderFails) {
    // Undoes the folder made in SetUp; the work folder itself stays.
    fs::remove_all(keyframes());
    const auto result = run({"person-probe", work().string()});
    EXPECT_NE(result.code, 0);
    EXPECT_NE(result.err.find("keyframe folder not found: " + keyframes().string()), std::string::npos) << result.err;
    // The check must come before any output folder is created, so a failed run leaves no empty
    // probe results behind.
    EXPECT_FALSE(fs::exists(work() / "character_probe_face"));
}
