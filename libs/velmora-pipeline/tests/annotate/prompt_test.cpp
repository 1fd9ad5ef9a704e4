/*
 * Builds the message parts for a batch of shots and compares them with literal ones. The order is
 * fixed: an optional summary of earlier context, an intro with the time range, a label and
 * keyframe picture per shot, and last the structured data. A keyframe that cannot be used becomes
 * a marked label without a picture, and the build still succeeds. The fixture renders a JPEG with
 * ffmpeg, which must be on the PATH, and shares its folder between tests, so files added by one
 * test are seen by later ones.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/annotate/prompt.hpp"

// POSIX leaves it to the program to declare environ; through it the child gets the environment of
// the parent.
extern char** environ;

using namespace velmora;
using core::Json;
using namespace pipeline;
namespace fs = std::filesystem;

namespace {

// Takes args by value because posix_spawnp wants writable char pointers; argv points into those
// strings and ends with a null. args must not be empty, as argv[0] names the program. A child that
// cannot be started or is ended by a signal gives -1, otherwise its exit code is returned.
int run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AnnotatePrompt : public ::testing::Test {
protected:
    // Runs once for the suite. The process id in the folder name keeps test processes running at
    // the same time apart.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("velmora-prompt-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "keyframes");
        const auto jpg = dir_ / "keyframes" / "1.jpg";
        ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x36:d=1", "-frames:v",
                            "1", jpg.string()}),
                  0);
        jpeg_ = *core::read_file_bytes(jpg);
        ASSERT_GT(jpeg_.size(), 100u);
        // ff d8 opens a JPEG; a bad picture should fail here and not in the comparisons.
        ASSERT_EQ(jpeg_.substr(0, 2), "\xff\xd8");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The default "low" matches that of AnnotateSettings, so tests with default settings can leave
    // it out.
    static Json image(const std::string& detail = "low") {
        return {{"type", "image_url"},
                {"image_url", {{"url", "data:image/jpeg;base64," + core::base64_encode(jpeg_)}, {"detail", detail}}}};
    }
    static Json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
    static Json shot(const std::string& id, double start, double end, Json dialogues = Json::array()) {
        return {{"shot_id", id}, {"start", start}, {"end", end}, {"duration", end - start}, {"dialogues", dialogues}};
    }
    AnnotateBatch batch(std::vector<Json> shots) const { return AnnotateBatch{std::move(shots), dir_ / "keyframes", {}, {}, 0}; }

    // Shared by the tests of the suite. Shots 2 and 9 are expected to have no keyframe, so no test
    // may create 2.jpg or 9.jpg in this folder.
    static inline fs::path dir_;
    static inline std::string jpeg_;
};

}  // namespace

TEST_F(AnnotatePrompt, TwoShotsOneKeyframeMissing) {
    // 2.005 is written as 2.01, and speaker_hint is not passed on. The stray string still yields a
    // blank line d_1_001, so line numbers stay in step with the input.
    const auto lines = Json::parse(R"([{"text":"你好","start":1.234,"end":2.005,"speaker_hint":"x"}, "stray"])");
    auto b = batch({shot("1", 0, 3.14159, lines), shot("2", 3.14159, 7.26)});
    AnnotateSettings settings;
    settings.image_detail = "high";
    const auto parts = build_annotate_batch_content(b, settings);
    ASSERT_TRUE(parts) << parts.error().display();
    const std::string data = R"({
  "known_characters": [],
  "shots": [
    {
      "dialogues": [
        {
          "dialogue_id": "d_1_000",
          "end": 2.01,
          "start": 1.23,
          "text": "你好"
        },
        {
          "dialogue_id": "d_1_001",
          "end": 0.0,
          "start": 0.0,
          "text": ""
        }
      ],
      "duration": 3.14,
      "end": 3.14,
      "shot_id": "1",
      "start": 0.0
    },
    {
      "dialogues": [],
      "duration": 4.12,
      "end": 7.26,
      "shot_id": "2",
      "start": 3.14
    }
  ]
})";
    // Shot 2 has no file, so its label is marked and no picture follows. Its end 7.26 appears as
    // 7.3 in the intro, which keeps one decimal where the data keeps two.
    const std::vector<Json> expected = {
        text("以下是视频片段 [0.0s - 7.3s] 中 2 个镜头的中间帧截图。按 shot_id 顺序排列，每张图前会标注它对应的 shot_id。"),
        text("[1]"),
        image("high"),
        text("[2] (关键帧缺失)"),
        text("下面是这些镜头对应的结构化数据（已对齐好台词）。请按 prompt 要求输出 JSON 数组：\n\n```json\n" + data +
             "\n```"),
    };
    EXPECT_EQ(*parts, expected);
}

TEST_F(AnnotatePrompt, PiecesShareTheirShotsKeyframe) {
    // The pieces look for the picture of shot 12; there is no 12_v001.jpg.
    fs::copy_file(dir_ / "keyframes" / "1.jpg", dir_ / "keyframes" / "12.jpg", fs::copy_options::overwrite_existing);
    Json first = shot("12_v001", 0, 30), second = shot("12_v002", 30, 60);
    first["_virtual_split_from"] = second["_virtual_split_from"] = "12";
    const auto parts = build_annotate_batch_content(batch({first, second, shot("1", 60, 62)}), {});
    ASSERT_TRUE(parts);
    // Intro, three pairs of label and picture, data: 1 + 6 + 1.
    ASSERT_EQ(parts->size(), 8u);
    EXPECT_EQ((*parts)[1], text("[12_v001]"));
    EXPECT_EQ((*parts)[2], image());
    EXPECT_EQ((*parts)[3], text("[12_v002]"));
    EXPECT_EQ((*parts)[4], image());
    EXPECT_EQ((*parts)[6], image());
    // The split marker is not shown to the model.
    EXPECT_EQ(parts->back()["text"].get<std::string>().find("_virtual_split_from"), std::string::npos);
}

TEST_F(AnnotatePrompt, NonRegularKeyframeAndUnsafeIds) {
    // A folder where the picture should be is sent as missing, not a failed batch.
    fs::create_directories(dir_ / "keyframes" / "3.jpg");
    const auto folder = build_annotate_batch_content(batch({shot("1", 0, 1), shot("3", 1, 2)}), {});
    ASSERT_TRUE(folder) << folder.error().display();
    ASSERT_EQ(folder->size(), 5u);
    EXPECT_EQ((*folder)[1], text("[1]"));
    EXPECT_EQ((*folder)[3], text("[3] (关键帧缺失)"));

    // A file reachable through a path-like id is never read.
    fs::copy_file(dir_ / "keyframes" / "1.jpg", dir_ / "outside.jpg", fs::copy_options::overwrite_existing);
    // The id would lead from keyframes to the copy one level up, which does exist, so the marked
    // label comes from the form of the id and not from an absent file.
    const auto parts = build_annotate_batch_content(batch({shot("../outside", 0, 1)}), {});
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[1], text("[../outside] (关键帧缺失)"));
}

TEST_F(AnnotatePrompt, PreviousContextSummaryBudget) {
    const Json with_characters = Json::parse(R"({"known_characters":[
        {"name":"林夏","aliases":["a",1,"b"],"appearance":"白衣","role":"主角"},
        {"name":"","aliases":"x","appearance":3}]})");
    const std::string head = "## 前情摘要（由前序 batch 自动生成，仅供参考）\n\n本 batch 开始前，视频中已经确认以下信息：\n\n";
    struct Case {
        Json context;
        std::size_t budget;
        std::string summary;  // empty: no summary part
    };
    // The budget counts characters, and the cut falls back to the end of the last whole line. The
    // heading has 28 characters, so 29 covers it with its line break and keeps it, while 28 gives
    // no summary at all. At 90 the second character line, which begins after 88, is dropped
    // instead of cut in half. The alias 1 is left out because it is not a string.
    const Case cases[] = {
        {Json::object(), 1200, head + "---"},
        {Json::parse(R"({"known_characters":[]})"), 1200, head + "---"},
        {with_characters, 1200, head + "### 已知角色\n- **林夏**（别名：a、b）：白衣。主角\n- **?**：。\n\n---"},
        {with_characters, 90, head + "### 已知角色\n- **林夏**（别名：a、b）：白衣。主角"},
        {with_characters, 29, "## 前情摘要（由前序 batch 自动生成，仅供参考）"},
        {with_characters, 28, ""},
    };
    for (const auto& c : cases) {
        auto b = batch({shot("9", 0, 1)});
        b.previous_context = c.context;
        AnnotateSettings settings;
        settings.previous_context_max_chars = c.budget;
        const auto parts = build_annotate_batch_content(b, settings);
        ASSERT_TRUE(parts);
        if (c.summary.empty()) {
            EXPECT_EQ(parts->size(), 3u) << c.budget;
            // rfind from position 0 tests the beginning only: without a summary the intro moves to
            // the front.
            EXPECT_EQ((*parts)[0]["text"].get<std::string>().rfind("以下是视频片段", 0), 0u);
        } else {
            ASSERT_EQ(parts->size(), 4u) << c.budget;
            EXPECT_EQ((*parts)[0], text(c.summary)) << c.budget;
        }
    }
}

TEST(CharacterPromptEntry, FieldsAndIdentityHints) {
    EXPECT_EQ(character_prompt_entry(Json::parse(R"({"name":"林夏"})")),
              Json::parse(R"({"aliases":[],"appearance":"","character_id":null,"confidence":null,"name":"林夏","role":""})"));
    // aliases is copied as it stands, even when it is a string and not a list.
    EXPECT_EQ(character_prompt_entry(Json::parse(R"({"name":"甲","aliases":"阿甲","role":5})"))["aliases"], "阿甲");

    const Json record = Json::parse(R"({"character_id":"CH01","name":"林夏","confidence":0.85,"extra":1,
        "merge_policy":{"body_only_auto_merge":true},
        "visual_evidence":[{"visual_id":" V06 ","evidence_type":"face","score":0.91,"decision":"auto_merge","sample_frames":[]},
                           {"visual_id":" \u3000"},{"visual_id":7},"junk"]})");
    const Json entry = character_prompt_entry(record);
    EXPECT_FALSE(entry.contains("extra"));
    // Evidence counts when visual_id is a string with more than blanks in it, and the wide space
    // U+3000 is a blank. The id itself is copied untrimmed.
    EXPECT_EQ(entry["identity_hints"], Json::parse(R"([{"body_only_auto_merge":true,"decision":"auto_merge",
        "evidence_type":"face","score":0.91,"visual_id":" V06 "}])"));

    // The flag has to be a boolean: the string "true" gives false, as does a missing policy.
    for (const char* policy : {R"({})", R"({"merge_policy":{"body_only_auto_merge":"true"}})"}) {
        Json r = Json::parse(policy);
        r["visual_evidence"] = Json::parse(R"([{"visual_id":"B1"}])");
        EXPECT_EQ(character_prompt_entry(r)["identity_hints"],
                  Json::parse(R"([{"body_only_auto_merge":false,"decision":"","evidence_type":"","score":null,"visual_id":"B1"}])"))
            << policy;
    }
    Json none = Json::parse(R"({"visual_evidence":[{"visual_id":""},{}]})");
    EXPECT_FALSE(character_prompt_entry(none).contains("identity_hints"));
}

TEST(BatchTimeRange, Formats) {
    EXPECT_EQ(batch_time_range({}), "0.0s - 0.0s");
    AnnotateBatch b;
    // The missing starts of later shots do not pull the range down to 0. 12.25 lies exactly
    // between two results and gives 12.2.
    b.shots = {Json::parse(R"({"start":12.25})"), Json::parse(R"({"end":"9"})"), Json::parse(R"({"end":100.06})")};
    EXPECT_EQ(batch_time_range(b), "12.2s - 100.1s");
}

// Links that lead out of the work folder count as missing keyframes; their targets are never read.
TEST(AnnotatePromptLinks, KeyframesLinkedOutOfTheWorkFolderAreMissing) {
    const fs::path root = fs::temp_directory_path() / ("velmora-prompt-links-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path work = root / "w", outside = root / "elsewhere";
    fs::create_directories(work / "keyframes");
    fs::create_directories(outside);
    ASSERT_TRUE(core::atomic_write(outside / "secret.jpg", "\xff\xd8 not yours"));
    ASSERT_TRUE(core::atomic_write(work / "keyframes" / "real.jpg", "\xff\xd8 ok"));
    fs::create_symlink(outside / "secret.jpg", work / "keyframes" / "1.jpg");
    fs::create_symlink("/etc/hostname", work / "keyframes" / "2.jpg");
    fs::create_symlink("real.jpg", work / "keyframes" / "3.jpg");  // stays inside: sent
    fs::create_directories(root / "w2");
    fs::create_directory_symlink(outside, root / "w2" / "keyframes");
    // A regular file, so only the link in place of its folder can make shot 4 count as missing.
    fs::copy_file(outside / "secret.jpg", outside / "4.jpg");

    const auto shot = [](const std::string& id) { return Json{{"shot_id", id}, {"start", 0}, {"end", 1}, {"duration", 1}}; };
    const auto parts = build_annotate_batch_content(
        AnnotateBatch{{shot("1"), shot("2"), shot("3")}, work / "keyframes", {}, {}, 0}, {});
    ASSERT_TRUE(parts) << parts.error().display();
    ASSERT_EQ(parts->size(), 6u);
    EXPECT_EQ((*parts)[1]["text"], "[1] (关键帧缺失)");
    EXPECT_EQ((*parts)[2]["text"], "[2] (关键帧缺失)");
    EXPECT_EQ((*parts)[3]["text"], "[3]");
    // The link is followed and the bytes of real.jpg are sent unchanged; they need not form a full
    // picture.
    EXPECT_EQ((*parts)[4]["image_url"]["url"], "data:image/jpeg;base64," + core::base64_encode("\xff\xd8 ok"));

    // A keyframes folder that is itself a link out of its work folder.
    const auto linked = build_annotate_batch_content(AnnotateBatch{{shot("4")}, root / "w2" / "keyframes", {}, {}, 0}, {});
    ASSERT_TRUE(linked);
    EXPECT_EQ((*linked)[1]["text"], "[4] (关键帧缺失)");
    fs::remove_all(root);
}
