/*
 * Pins down three readers at the boundary with the video engine: log lines turned into a stage
 * with a percentage, the extension check on a chosen video, and the listing of result files. The
 * progress and extension tests work on plain strings, while the listing test builds a real folder
 * with files, a directory and links. The percentage of the first layer has its own table, since it
 * moves with the batch count.
 */
#include "velmora/desktop/contracts/engine_output.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// Later stages win when a line fits several: `[layer1/x] batch 3/10 script validation` gives 92
// and not 44, and a completed line that also names layer1 gives 100. Empty, unrelated and
// non-UTF-8 lines give no update.
TEST(ProgressLine, StageTableInOrder) {
    struct Case {
        std::string line;
        std::optional<ProgressUpdate> want;
    } cases[] = {
        {"process-native completed run=1 [layer1/x]", ProgressUpdate{"完成", "拉片完成", 100}},
        {"Product Delivery Started", ProgressUpdate{"成品导出", "正在导出成品", 96}},
        {"script validation ok", ProgressUpdate{"质量检查", "正在检查台词与角色", 92}},
        {"[layer3/refine] go", ProgressUpdate{"质量检查", "正在检查台词与角色", 92}},
        {"[layer2/merge]", ProgressUpdate{"生成文档", "正在生成拉片和分镜表", 78}},
        {"script written path=x", ProgressUpdate{"生成文档", "正在生成拉片和分镜表", 78}},
        {"[layer1/annotate] batch 3/10", ProgressUpdate{"理解画面", "正在理解镜头与人物", 44}},
        {"shots written count=12", ProgressUpdate{"镜头切分", "正在切分镜头", 30}},
        {"Transcribing", ProgressUpdate{"识别台词", "正在识别台词", 25}},
        {"whisper loaded", ProgressUpdate{"识别台词", "正在识别台词", 25}},
        {"audio ready", ProgressUpdate{"准备素材", "正在读取视频", 12}},
        {"keyframes extracted n=4", ProgressUpdate{"准备素材", "正在读取视频", 12}},
        {"[layer1/x] batch 3/10 script validation", ProgressUpdate{"质量检查", "正在检查台词与角色", 92}},
        {"", std::nullopt},
        {"正在处理视频", std::nullopt},
        {"\xff\xfe audio", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.want) << c.line;
}

// The percentage is 35 + 30 * done / total in whole numbers, so 3/10 gives 35 + 9 = 44, and it
// stops at 65 for 12/10. An unreadable count, a zero total or a number above 65535 falls back to
// 45. 3000/3000 gives 56, the figure a product capped at 65535 yields: 65535 / 3000 is 21, and 35
// + 21 is 56.
TEST(ProgressLine, Layer1BatchPercent) {
    struct Case {
        const char* line;
        std::uint8_t percent;
    } cases[] = {
        {"[layer1/a] batch 3/10", 44},    {"[layer1/a] batch 10/10", 65},  {"[layer1/a] batch 12/10", 65},
        {"[layer1/a] batch 0/10", 35},    {"[layer1/a] batch +3/10", 44},  {"[layer1/a] batch    3/10", 44},
        {"[LAYER1/a] batch 3/10", 44},    {"[layer1/a] Batch 3/10", 45},   {"[layer1/a]", 45},
        {"[layer1/a] batch 3/0", 45},     {"[layer1/a] batch 3", 45},      {"[layer1/a] batch 3/10,", 45},
        {"[layer1/a] batch /10", 45},     {"[layer1/a] batch 3/", 45},     {"[layer1/a] batch -3/10", 45},
        {"[layer1/a] batch_3/10", 45},    {"[layer1/a] batch 3000/3000", 56}, {"[layer1/a] batch 65536/10", 45},
        {"[layer1/a] batch 0003/010 x", 44}, {"[layer1/a] batch\u30003/10", 45},
    };
    for (const auto& c : cases) {
        const auto got = parse_progress_line(c.line);
        ASSERT_TRUE(got) << c.line;
        // Both sides are widened to int because gtest would print a uint8_t as a character.
        EXPECT_EQ(int(got->percent), int(c.percent)) << c.line;
    }
    EXPECT_EQ(layer1_batch_percent("batch \u30003/10"), 44);  // ideographic space is white space
    EXPECT_FALSE(layer1_batch_percent("batch "));
}

TEST(VideoExtension, AcceptedAndRefused) {
    for (const char* ok : {"a.MP4", "C:\\v\\b.Mkv", "/x/c.mov", "d.e.mp4"}) EXPECT_TRUE(check_video_extension(ok)) << ok;
    // The name `.mp4` counts as having no extension. A trailing space, a second extension, a
    // trailing slash and an invalid byte are refused too.
    for (const char* bad : {"a.m4v", "noext", ".mp4", "x.mp4 ", "x.mp4.part", "/a/..", "dir.mp4/", "a.\xff"}) {
        const auto r = check_video_extension(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "请选择 MP4、MOV 或 MKV 视频文件");
    }
}

TEST(ResultFiles, KeepsRegularFilesWithExactSuffixesSorted) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp / "ep1_output";
    testsupport::write_file(dir / "ep1+拉片.md", "s");
    testsupport::write_file(dir / "ep1+分镜表.csv", "b");
    testsupport::write_file(dir / "notes.txt", "n");
    testsupport::write_file(dir / "upper+拉片.MD", "u");
    // A directory with a matching suffix must be left out.
    fs::create_directories(dir / "x+拉片.md");
    testsupport::write_file(tmp / "elsewhere.txt", "t");
    // Links are judged by their target: this one leads to a regular file and is kept, while the
    // dangling one below is dropped.
    fs::create_symlink(tmp / "elsewhere.txt", dir / "link+分镜表.csv");
    fs::create_symlink(tmp / "missing", dir / "dangling+拉片.md");
    const auto files = collect_result_files(dir);
    ASSERT_TRUE(files);
    // The order is by path bytes, which puts 分 before 拉. The `.MD` file is absent because the
    // suffix must match in case.
    EXPECT_EQ(*files, (std::vector<fs::path>{dir / "ep1+分镜表.csv", dir / "ep1+拉片.md", dir / "link+分镜表.csv"}));

    const auto missing = collect_result_files(tmp / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("无法读取结果目录: ")) << missing.error();
    // Something must follow the prefix, so the user sees a reason and not just the bare heading.
    EXPECT_GT(missing.error().size(), std::string("无法读取结果目录: ").size());
}

}  // namespace
}  // namespace velmora::desktop
