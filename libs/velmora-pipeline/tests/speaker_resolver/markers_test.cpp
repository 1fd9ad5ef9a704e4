/*
 * Covers how the marker word lists are built: fixed defaults come first, then the words of JSON
 * profiles in a folder are merged behind them without repeats. Loading relies on two helpers
 * tested here as well, one that cleans a JSON list of strings and one that walks a directory for
 * .json files. The tests build real files in temporary folders, since file names and file kinds
 * decide what is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "velmora/pipeline/common/json_dir.hpp"
#include "velmora/pipeline/speaker_resolver/markers.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Takes list by value, so the defaults passed in stay unchanged and can be compared again.
std::vector<std::string> with(std::vector<std::string> list, const std::vector<std::string>& tail) {
    list.insert(list.end(), tail.begin(), tail.end());
    return list;
}

}  // namespace

TEST(MarkerConfig, DefaultsInTheirFixedOrder) {
    const auto d = MarkerConfig::defaults();
    // The sizes are ASSERTs because front(), back() and index 3 below would be undefined on a list
    // that is too short.
    ASSERT_EQ(d.system_markers.size(), 21u);
    ASSERT_EQ(d.narration_markers.size(), 18u);
    ASSERT_EQ(d.narration_prefixes.size(), 5u);
    EXPECT_EQ(d.system_markers.front(), "当前进度");
    EXPECT_EQ(d.system_markers[3], "宿主");
    EXPECT_EQ(d.system_markers.back(), "VIP");
    EXPECT_EQ(d.narration_markers.front(), "与此同时");
    EXPECT_EQ(d.narration_markers.back(), "突然");
    EXPECT_EQ(d.narration_prefixes, (std::vector<std::string>{"只见", "但见", "忽然", "突然", "镜头"}));
}

TEST(MarkerConfig, NoFolderOrAFileInsteadGivesExactlyTheDefaults) {
    // speaker_profiles is never created, so the first load meets a path that does not exist; the
    // second meets a regular file.
    const testsupport::TempDir dir;
    EXPECT_EQ(MarkerConfig::load(dir / "speaker_profiles"), MarkerConfig::defaults());
    write_file(dir / "not_a_folder", "{}");
    EXPECT_EQ(MarkerConfig::load(dir / "not_a_folder"), MarkerConfig::defaults());
}

// One folder holding every kind of file the loader must read, order or pass over.
TEST(MarkerConfig, LoadMergesGoodProfilesInByteOrderAndSkipsTheRest) {
    const testsupport::TempDir dir;
    const fs::path folder = dir / kSpeakerProfilesDir;
    // A capital letter sorts before "default.json", so its words come first.
    write_file(folder / "Zeta.json", R"({"system_markers": ["Z词"], "narration_prefixes": [" 画面 ", "   ", 5]})");
    // A profile must be an object at its top level; the object inside this array is not searched
    // for.
    write_file(folder / "array.json", R"([{"system_markers": ["数组词"]}])");
    // 系统 is already a default and 新词 comes twice, so this file adds one word. The plain string
    // under narration_markers is not a list and adds nothing.
    write_file(folder / "b_profile.json",
               R"({"system_markers": ["新词", "系统", "新词"], "narration_markers": "单串", "other": ["x"]})");
    // A leading byte order mark makes the loader skip the file, though the JSON after it is well
    // formed.
    write_file(folder / "bom.json", "\xEF\xBB\xBF{\"system_markers\": [\"BOM词\"]}");
    write_file(folder / "c_profile.json", R"({"system_markers": ["C词", "新词"]})");
    write_file(folder / "default.json", "\n{\"system_markers\": [\"默认词\"], \"narration_markers\": [\"默认旁白\"]}\n");
    // The lone byte E9 is not valid UTF-8, so the whole file is skipped.
    write_file(folder / "latin1.json", "{\"system_markers\": [\"caf\xE9\"]}");
    // A second value after the first rejects the file, including the good first object.
    write_file(folder / "two.json", R"({"system_markers": ["第二值"]} {"x": 1})");
    // The extension match is case-sensitive, and the bare name ".json" on the next line counts as
    // having no extension.
    write_file(folder / "A.JSON", R"({"system_markers": ["大写"]})");
    write_file(folder / ".json", R"({"system_markers": ["点"]})");
    write_file(folder / "x.json.bak", R"({"system_markers": ["备份"]})");
    fs::create_directories(folder / "dir.json");
    // Opening a FIFO for reading blocks until a writer comes: the loader must not even try.
    ASSERT_EQ(::mkfifo((folder / "y.json").c_str(), 0600), 0);

    const auto config = MarkerConfig::load(folder);
    const auto d = MarkerConfig::defaults();
    // Traced by file: Zeta gives Z词, b_profile 新词, c_profile C词 (its 新词 is a repeat), default 默认词.
    // The name default.json earns no earlier place.
    EXPECT_EQ(config.system_markers, with(d.system_markers, {"Z词", "新词", "C词", "默认词"}));
    EXPECT_EQ(config.narration_markers, with(d.narration_markers, {"默认旁白"}));
    EXPECT_EQ(config.narration_prefixes, with(d.narration_prefixes, {"画面"}));
}

TEST(MarkerConfig, MergeJsonAndAppendUnique) {
    auto config = MarkerConfig::defaults();
    config.merge_json(Json::array({Json{{"system_markers", {"数组"}}}}));
    config.merge_json(Json("system_markers"));
    EXPECT_EQ(config, MarkerConfig::defaults());

    std::vector<std::string> list = {"a"};
    MarkerConfig::append_unique(list, {"b", "a", "b", "c"});
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StringItems, TrimsAndSkipsBlanksAndNonStrings) {
    // Repeats survive here, as 张三 shows; append_unique is what drops them. Trimming also covers
    // U+3000, U+00A0 and U+2028.
    const struct {
        const char* json;
        std::vector<std::string> expected;
    } cases[] = {
        {R"([" 张三 ", "", "\u3000", 7, null, "李四", "张三"])", {"张三", "李四", "张三"}},
        {R"("张三")", {}},
        {R"(null)", {}},
        {R"({"a": "b"})", {}},
        {"[\"\\u00a0王五\\u2028\"]", {"王五"}},
    };
    for (const auto& c : cases) EXPECT_EQ(string_items(Json::parse(c.json)), c.expected) << c.json;
}

TEST(NextJsonFile, PassesOverOtherExtensions) {
    const testsupport::TempDir dir;
    for (const char* name : {"a.json", "A.JSON", "a.json.bak", "b.json", "notes.txt", ".json", "json"})
        write_file(dir / name, "{}");
    // Each call moves this one iterator forward. Directory order is unspecified, hence the set.
    fs::directory_iterator listing(dir.path());
    std::set<std::string> found;
    while (auto path = next_json_file(listing)) found.insert(path->filename().string());
    EXPECT_EQ(found, (std::set<std::string>{"a.json", "b.json"}));
    EXPECT_FALSE(next_json_file(listing));
}
