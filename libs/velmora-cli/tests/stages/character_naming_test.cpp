// Character naming against the loopback gateway on a probe folder with real JPEG crops, and the
// identity-fusion command over a named table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/stages/character_naming.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;
using velmora::cli::IdentityFusionArgs;
using velmora::cli::NameCharactersArgs;

namespace {

// Runs f with both output streams redirected and returns its result with the two texts. The
// capture is taken back before the tuple is built, so later assertion messages reach the real
// console. GoogleTest allows one capture per stream at a time, so f must not capture either stream
// itself.
template <class F>
auto captured(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto value = f();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return std::tuple{std::move(value), std::move(out), std::move(err)};
}

// The fixture gives each test its own work folder and a running gateway. The naming variables are
// cleared, so the model gpt-4o and the limit 4096 expected below are the defaults of the command
// and not values from the developer's shell.
class CharacterNaming : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A fatal assertion inside a helper only leaves that helper. The wrapper makes SetUp stop
        // too, so that no test goes on without a gateway.
        ASSERT_NO_FATAL_FAILURE(start_gateway(sim));
        env.unset("PELLIX_CHARACTER_NAMING_PROVIDER")
            .unset("PELLIX_CHARACTER_NAMING_MODEL")
            .unset("PELLIX_CHARACTER_NAMING_MAX_TOKENS");
        fs::create_directories(work / "structured_data");
    }

    // A probe folder holding `count` face candidates, each with one real JPEG crop made by ffmpeg.
    void put_probe(int count) {
        // No test passes this folder to the command, which is given the work folder alone and has
        // to find the probe by itself.
        const fs::path probe = work / "character_probe_x";
        fs::create_directories(probe / "crops");
        Json rows = Json::array();
        for (int i = 1; i <= count; ++i) {
            const std::string id = fmt::format("V{:02}", i);
            const fs::path crop = probe / "crops" / (id + ".jpg");
            // Each candidate gets its own red value: 40 is 28 in hex, 80 is 50 and 120 is 78. The
            // format yields two digits up to i = 6 (240, f0); at 7 the value 280 would need three
            // and the colour would no longer be valid. The quotes keep blanks in the path from
            // splitting the shell command.
            const std::string command = fmt::format(
                "ffmpeg -nostdin -v error -y -f lavfi -i 'color=0x{:02x}4080:s=64x64' -frames:v 1 '{}'", 40 * i,
                crop.string());
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            // The crop path is written relative to the probe folder, next to which the JSON file
            // is stored, and not as an absolute path.
            rows.push_back(Json{{"visual_character_id", id},
                                {"count", 3},
                                {"sample_frames", Json::array({"0001"})},
                                {"sample_crops", Json::array({"crops/" + id + ".jpg"})}});
        }
        ASSERT_TRUE(core::atomic_write_json(probe / "characters_visual.json", Json{{"characters", rows}}));
    }

    // Takes the arguments by value and overwrites work_dir, so a test fills in just the fields it
    // is about.
    auto name(NameCharactersArgs args = {}) {
        args.work_dir = work;
        return captured([&] { return cli::run_name_characters(args); });
    }

    // A read that fails gives a null Json in place of access to an absent value, so a missing
    // table shows up as a failed expectation.
    Json table() { return core::read_json_checked(work / "structured_data/characters.json").value_or(Json()); }

    // The initialiser uses dir from the base class, which is built before the members of this
    // class.
    fs::path work = dir / "work";
    GatewaySim sim;
};

}  // namespace

// Pins the prompt byte for byte. The size counts UTF-8 bytes, not characters, and most Chinese
// characters take three. The digest catches any edit, while the start and end checks help to show
// where it lies. A deliberate change of the text needs the size and the digest renewed together.
TEST(CharacterNamingInstruction, IsTheFixedText) {
    EXPECT_EQ(cli::kCharacterNamingInstruction.size(), 1014u);
    EXPECT_EQ(core::sha256_hex(cli::kCharacterNamingInstruction),
              "8c99af53e0f74ac5f28f87f03fa94ead69b188d5cc8bb87ab6d3015d387941eb");
    EXPECT_TRUE(cli::kCharacterNamingInstruction.starts_with("你是短剧/漫剧角色表整理助手。\n\n"));
    EXPECT_TRUE(cli::kCharacterNamingInstruction.ends_with("  \"unassigned_visual_character_ids\": []\n}\n"));
}

// Two candidates fit into one batch at the default size, so there is one request and no
// consolidation line in the output. No reply is queued, which means the table comes from the
// gateway's default answer.
TEST_F(CharacterNaming, OneBatchIsOneRequest) {
    put_probe(2);
    auto [status, out, err] = name();
    ASSERT_TRUE(status) << status.error().display();
    const fs::path path = work / "structured_data/characters.json";
    EXPECT_EQ(out, "character naming batch 1 completed\ncharacter table written: " + path.string() + "\n");
    const auto requests = sim.requests(Route::Chat);
    ASSERT_EQ(requests.size(), 1u);
    const Json body = requests[0].json();
    EXPECT_EQ(body["task"], "name-characters");
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_EQ(body["max_tokens"], 4096);
    // Both crops go out as JPEG data URLs.
    EXPECT_EQ(core::to_json_compact(body).find("data:image/jpeg;base64,") != std::string::npos, true);

    const Json written = table();
    EXPECT_EQ(written["source"]["batch_index"], 1);
    EXPECT_EQ(written["characters"].size(), 2u);
}

// With a batch size of 1, three candidates make three batch requests, and merging their results
// takes one more, hence four.
TEST_F(CharacterNaming, ThreeBatchesAndAConsolidation) {
    put_probe(3);
    auto [status, out, err] = name(NameCharactersArgs{.candidate_batch_size = 1});
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(out, "character naming batch 1 completed\ncharacter naming batch 2 completed\n"
                   "character naming batch 3 completed\ncharacter naming consolidation completed\n"
                   "character table written: " +
                       (work / "structured_data/characters.json").string() + "\n");
    EXPECT_EQ(sim.requests(Route::Chat).size(), 4u);
}

TEST_F(CharacterNaming, SourceThatIsNoObjectIsReplaced) {
    put_probe(1);
    // The reply is valid JSON, but its source is a string, which cannot hold batch_index. The
    // stage has to put an object in its place rather than add to it.
    sim.queue(Route::Chat, Reply::chat(R"({"characters": [], "source": "model", "unassigned_visual_character_ids": ["V01"]})"));
    auto [status, out, err] = name();
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_TRUE(table()["source"].is_object());
    EXPECT_EQ(table()["source"]["batch_index"], 1);
}

// The table may be written only after the batches have succeeded. The first reply is good and the
// second is a 401, so the run ends there and the earlier table stays as it was.
TEST_F(CharacterNaming, FailedSecondBatchLeavesTheTable) {
    put_probe(3);
    write_file(work / "structured_data/characters.json", R"({"characters": ["earlier"]})");
    sim.queue(Route::Chat, Reply::chat(R"({"characters": []})"));
    sim.queue(Route::Chat, Reply::error(401, "unauthorized", "session expired"));
    auto [status, out, err] = name(NameCharactersArgs{.candidate_batch_size = 1});
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().display().find("401"), std::string::npos) << status.error().display();
    EXPECT_EQ(out, "character naming batch 1 completed\n");
    // Two requests for three candidates show that the 401 was not retried and that the third batch
    // was not sent.
    EXPECT_EQ(sim.requests(Route::Chat).size(), 2u);
    EXPECT_EQ(read_file(work / "structured_data/characters.json"), R"({"characters": ["earlier"]})");
}

// With no candidates there is nothing to ask the gateway, so the missing token does not matter.
// The earlier table is still replaced, by one with empty lists and a source object.
TEST_F(CharacterNaming, EmptyProbeNeedsNoSignedInUser) {
    fs::create_directories(work / "character_probe_x");
    ASSERT_TRUE(core::atomic_write_json(work / "character_probe_x/characters_visual.json", Json{{"characters", Json::array()}}));
    write_file(work / "structured_data/characters.json", R"({"characters": ["earlier"]})");
    env.unset("VELMORA_USER_TOKEN");
    auto [status, out, err] = name();
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(table()["characters"], Json::array());
    EXPECT_EQ(table()["unassigned_visual_character_ids"], Json::array());
    EXPECT_TRUE(table()["source"].is_object());
}

// A missing probe differs from an empty one: the command succeeds but writes no table at all.
TEST_F(CharacterNaming, NoProbeIsSkipped) {
    const auto result = run({"name-characters", work.string()});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "character naming skipped: no visual probe\n");
    EXPECT_FALSE(fs::exists(work / "structured_data/characters.json"));
}

TEST_F(CharacterNaming, BlankModelFallsBackAndOutPathIsUsed) {
    put_probe(1);
    // A model name of blanks counts as not set and gives the default, while the token limit of 900
    // is taken over.
    env.set("PELLIX_CHARACTER_NAMING_MODEL", "   ").set("PELLIX_CHARACTER_NAMING_MAX_TOKENS", "900");
    const fs::path out_path = work / "named.json";
    auto [status, out, err] = name(NameCharactersArgs{.out_path = out_path});
    ASSERT_TRUE(status) << status.error().display();
    const auto requests = sim.requests(Route::Chat);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json()["model"], "gpt-4o");
    EXPECT_EQ(requests[0].json()["max_tokens"], 900);
    EXPECT_TRUE(fs::exists(out_path));
    // The given path replaces the default one; the table is not written to both.
    EXPECT_FALSE(fs::exists(work / "structured_data/characters.json"));
}

TEST_F(CharacterNaming, NoSignedInUserFailsBeforeAnyRequest) {
    put_probe(1);
    // The probe does hold a candidate here, so a request would be due. The missing token must stop
    // the run before that, with an error that names the variable.
    env.unset("VELMORA_USER_TOKEN");
    auto [status, out, err] = name();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().display().find("VELMORA_USER_TOKEN"), std::string::npos) << status.error().display();
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(CharacterNaming, IdentityFusionPrintsItsReport) {
    put_probe(2);
    {
        auto [status, out, err] = name();
        ASSERT_TRUE(status) << status.error().display();
    }
    const fs::path report = work / "structured_data/identity_candidates_report.json";
    // The bytes are kept to tell the two modes apart: a plain report must leave the table alone,
    // and applying must change it.
    const std::string before = read_file(work / "structured_data/characters.json");

    // The fields are the work folder, the optional report path and the apply flag. Without a path
    // the report goes to structured_data.
    auto [written, written_out, written_err] =
        captured([&] { return cli::run_identity_fusion_cmd(IdentityFusionArgs{work, std::nullopt, false}); });
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written_out, "identity fusion report written: " + report.string() + "\n");
    EXPECT_TRUE(fs::exists(report));
    EXPECT_EQ(read_file(work / "structured_data/characters.json"), before);

    const fs::path elsewhere = work / "fusion.json";
    auto [applied, applied_out, applied_err] =
        captured([&] { return cli::run_identity_fusion_cmd(IdentityFusionArgs{work, elsewhere, true}); });
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(applied_out, "identity fusion report applied: " + elsewhere.string() + "\n");
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_NE(read_file(work / "structured_data/characters.json"), before);
}

// SetUp creates structured_data but no table, so the command has no input and must fail without
// printing a success line.
TEST_F(CharacterNaming, IdentityFusionWithoutTableFails) {
    auto [status, out, err] = captured([&] { return cli::run_identity_fusion_cmd(IdentityFusionArgs{work}); });
    ASSERT_FALSE(status);
    EXPECT_EQ(out, "");
}
