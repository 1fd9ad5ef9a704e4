/*
 * Covers two steps of drawing picture sheets for an episode: reading the drawing script's reply,
 * and running that script on a video. parse_sheet_reply is given hand-written replies against a
 * small folder, so those cases start no other program. The SheetScript tests make a real clip with
 * ffmpeg and draw from it under /usr/bin/python3, so both must be installed. Sheet sizes are read
 * back from the JPEG bytes by jpeg_size, not taken from the script's reply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/scene_work_dir.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/command.hpp"
#include "velmora/pipeline/whole_episode/sheets.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"
#include "velmora/testsupport/scoped_env.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;
namespace fs = std::filesystem;

namespace {

// Width and height from a baseline or progressive JPEG's frame header.
std::pair<int, int> jpeg_size(const fs::path& path) {
    auto bytes = core::read_file_bytes(path);
    if (!bytes) return {0, 0};
    const auto& b = *bytes;
    // Starts at 2 to step over the two-byte start-of-image marker. The bound keeps b[i + 8], the
    // last byte read below, inside the data.
    for (std::size_t i = 2; i + 9 < b.size();) {
        if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
        const auto marker = static_cast<unsigned char>(b[i + 1]);
        const auto length = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
        if (marker == 0xC0 || marker == 0xC2) {
            // A frame header holds marker (2 bytes), length (2) and sample precision (1), then
            // height before width, high byte first: 0x05 0xC0 is 5 * 256 + 192 = 1472.
            const int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
            const int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
            return {w, h};
        }
        // The length counts its own two bytes but not the marker, so a segment of length 16 at
        // offset 2 leads to the next marker at 20.
        i += 2 + length;
    }
    return {0, 0};
}

std::vector<std::string> names_of(const std::vector<SheetImage>& images) {
    std::vector<std::string> names;
    for (const auto& image : images) names.push_back(image.name);
    return names;
}

void write_executable(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so no write handle is left open
    // that would make running the script fail as busy.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0755);
}

}  // namespace

TEST(SheetReply, OnlyPlainFilesInTheSheetsFolder) {
    WorkDir work;
    const auto dir = work / "whole_episode_sheets";
    fs::create_directories(dir / "sub");
    work.write_text("whole_episode_sheets/a.jpg", "abc");
    work.write_text("whole_episode_sheets/b.png", "12345");
    work.write_text("x.jpg", "outside");
    fs::create_symlink(work / "x.jpg", dir / "link.jpg");

    // The sheet list is the last line; progress lines before it and a closing \r\n are accepted.
    // Entries whose name is empty or absent drop out without an error, so these four entries give
    // two sheets, in reply order.
    auto ok = parse_sheet_reply("progress 1\nprogress 2\r\n[{\"name\": \"a.jpg\", \"bytes\": 999}, {\"name\": \"\"}, "
                                "{\"bytes\": 3}, {\"name\": \"b.png\", \"bytes\": -1}]\r\n",
                                dir);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    ASSERT_EQ(names_of(*ok), (std::vector<std::string>{"a.jpg", "b.png"}));
    EXPECT_EQ((*ok)[0].bytes, 3u);  // the real size, not the reported one
    EXPECT_EQ((*ok)[1].bytes, 5u);
    EXPECT_EQ((*ok)[0].path, dir / "a.jpg");

    const char* refused[] = {"../x.jpg", "sub/a.jpg", "..", ".", "link.jpg", "sub", "missing.jpg", "a\n.jpg", "a\\b.jpg"};
    for (const char* name : refused) {
        // The first entry is valid in every round, so a failure shows that one bad name refuses
        // the whole reply, while an empty name is merely skipped.
        const auto reply = Json::array({Json{{"name", "a.jpg"}, {"bytes", 3}}, Json{{"name", name}, {"bytes", 1}}});
        EXPECT_FALSE(parse_sheet_reply(reply.dump() + "\n", dir).has_value()) << name;
    }
    EXPECT_EQ(parse_sheet_reply("[]\n", dir).error().display(), "整集拼图是空的");
    EXPECT_EQ(parse_sheet_reply("[{\"name\": \"\"}]", dir).error().display(), "整集拼图是空的");
    // With two newlines at the end the last line is empty, which is a JSON error carrying the
    // folder as its path, not an empty sheet list.
    auto trailing = parse_sheet_reply("[{\"name\": \"a.jpg\", \"bytes\": 3}]\n\n", dir);
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(trailing.error().path, dir);
    EXPECT_EQ(parse_sheet_reply("", dir).error().kind, core::ErrorKind::Json);
}

class SheetScript : public ::testing::Test {
protected:
    void SetUp() override {
        video = work / "clip.mp4";
        auto made = media::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=duration=30:size=160x120:rate=25", "-pix_fmt", "yuv420p",
                                        video.string()},
                                       media::timeout_from_seconds(300), false, true);
        ASSERT_TRUE(made.has_value()) << made.error().display();
        work.write_json("structured_data/shots.json", Json::parse(R"([
            {"id": "shot_0001", "start": 0, "end": 10}, {"shot_id": "shot_0007", "start": 10, "end": 30}])"));
        env.set("VELMORA_PYTHON_BIN", "/usr/bin/python3");
    }

    std::vector<llm::WholeEpisodeLine> lines(std::size_t n) const {
        std::vector<llm::WholeEpisodeLine> out;
        // Line i runs from 1 + 2i to 2 + 2i seconds: with n = 13 the last is number 13, from 25 to
        // 26, still inside the 30-second clip.
        for (std::uint32_t i = 0; i < n; ++i) out.push_back({i + 1, "台词", 1.0 + i * 2.0, 2.0 + i * 2.0, std::nullopt});
        return out;
    }

    WorkDir work;
    fs::path video;
    testsupport::ScopedEnv env;
};

TEST_F(SheetScript, DrawsContactAndLineStartSheets) {
    // Thirteen lines are one more than the first line-start sheet takes, which forces a second
    // sheet for a single line. Contact sheets begin 12 seconds apart, so 30 seconds need three,
    // the last covering 6 seconds at half height.
    auto sheets = make_whole_episode_sheets(work.path(), video.string(), lines(13));
    ASSERT_TRUE(sheets.has_value()) << sheets.error().display();
    EXPECT_EQ(names_of(*sheets), (std::vector<std::string>{"contact_01_000.0s.jpg", "contact_02_012.0s.jpg",
                                                           "contact_03_024.0s.jpg", "linestart_01_#1-12.jpg",
                                                           "linestart_02_#13-13.jpg"}));
    const std::pair<int, int> sizes[] = {{1200, 1472}, {1200, 1472}, {1200, 736}, {1120, 1530}, {1120, 510}};
    for (std::size_t i = 0; i < sheets->size(); ++i) {
        EXPECT_EQ(jpeg_size((*sheets)[i].path), sizes[i]) << (*sheets)[i].name;
        EXPECT_EQ((*sheets)[i].bytes, fs::file_size((*sheets)[i].path));
    }
    // The script and lines it ran on stay beside the sheets.
    EXPECT_EQ(work.read("whole_episode_sheets/whole_episode_sheets.py"), std::string(whole_episode_sheets_script()));
    EXPECT_TRUE(whole_episode_sheets_script().starts_with("#!/usr/bin/env python3\n"));
    const auto rows = work.read_json("whole_episode_sheets/lines.json");
    ASSERT_EQ(rows.size(), 13u);
    // The optional last value of a line is nullopt here and leaves no key in the row, not a null.
    EXPECT_EQ(rows[0], (Json{{"end", 2.0}, {"index", 1}, {"start", 1.0}, {"text", "台词"}}));
}

TEST_F(SheetScript, InterpreterChoiceAndFailures) {
    // A wrapper that records its arguments, then runs the real interpreter.
    const auto log = work / "calls.txt";
    const auto wrapper = work / "py.sh";
    // printf puts one argument on each line, and > empties the log first, so it shows the latest
    // call alone. exec hands the process to Python, whose output and exit code the caller then
    // sees.
    write_executable(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\nexec /usr/bin/python3 \"$@\"\n");
    env.set("VELMORA_PYTHON_BIN", wrapper.string());
    auto sheets = make_whole_episode_sheets(work.path(), video.string(), {});
    ASSERT_TRUE(sheets.has_value()) << sheets.error().display();
    EXPECT_EQ(sheets->size(), 3u);  // no lines: contact sheets only
    const auto sheets_dir = work / "whole_episode_sheets";
    EXPECT_EQ(work.read("calls.txt"), (sheets_dir / "whole_episode_sheets.py").string() + "\n--video\n" +
                                          video.string() + "\n--lines\n" + (sheets_dir / "lines.json").string() +
                                          "\n--shots\n" + (work / "structured_data/shots.json").string() +
                                          "\n--out\n" + sheets_dir.string() + "\n");

    env.set("VELMORA_PYTHON_BIN", "/usr/bin/python3");
    auto missing = make_whole_episode_sheets(work.path(), (work / "none.mp4").string(), lines(1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "整集拼图没有画成");

    // Two lines of one number share a frame: the script gives up.
    auto twice = lines(2);
    twice[1].index = 1;
    EXPECT_EQ(make_whole_episode_sheets(work.path(), video.string(), twice).error().display(), "整集拼图没有画成");

    // Removed last, as the earlier calls in this test need the shot list.
    fs::remove(work / "structured_data/shots.json");
    EXPECT_EQ(make_whole_episode_sheets(work.path(), video.string(), lines(1)).error().display(), "整集认人缺少镜头表");
}
