/*
 * Checks the episode_offsets.json reader, its time parser, and the writer that splits a source
 * into episodes of equal length. The reader turns either a list of boundaries or a list of episode
 * lengths into sorted boundaries, each with a time, an episode number and a source. The writer
 * takes the duration from shots.json or, failing that, metadata.json, and its output must read
 * back through the same reader. The tests run on files in a temporary folder, so error texts and
 * paths are checked along with the values.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/scene_work_dir.hpp"
#include "velmora/pipeline/episodes/offsets.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;

namespace {

// "ok: 90@2 200@3 (source)" or the error text.
std::string read_offsets(const WorkDir& dir, const std::string& text) {
    // Folds success and failure into one string, so a table row can expect either. The source is
    // taken from the first boundary, which is why an empty list is checked first.
    dir.write_text("episode_offsets.json", text);
    auto boundaries = parse_episode_offsets(dir / "episode_offsets.json");
    if (!boundaries) return boundaries.error().display();
    std::string out = "ok:";
    for (const auto& b : *boundaries) out += fmt::format(" {}@{}", b.timecode, b.episode);
    if (!boundaries->empty()) out += " (" + boundaries->front().source + ")";
    return out;
}

}  // namespace

// In the episodes form a boundary falls at the end of each item except the last, at the running
// sum of the lengths, and takes the number of the item that follows: its "episode" value, or else
// its position. Boundaries are sorted by time before they are checked for strict increase, and an
// episode number has to be an integer of at least 2.
TEST(EpisodeOffsets, ReaderForms) {
    struct Case {
        const char* label;
        const char* doc;
        const char* expected;
    };
    // Worked sums: 60 and then 130.5 - 60 = 70.5 give boundaries at 60 and 130.5. Two lengths of
    // 1.0004 give 1 and 2.001, because the sum 2.0008 is rounded and not each length; rounding
    // first would give 2. Episode 4294967298 is 2^32 + 2 and becomes 2. The check for increasing
    // times starts from -1, so a first timecode of -1 fails.
    const Case cases[] = {
        {"boundaries form", R"({"boundaries": [{"episode": 2, "timecode": "00:01:30"}, {"episode": 3, "timecode": 200}]})",
         "ok: 90@2 200@3 (episode_offsets)"},
        {"source copied", R"({"source": "manual", "boundaries": [{"episode": 2, "timecode": 5}]})", "ok: 5@2 (manual)"},
        {"source not a string", R"({"source": 7, "boundaries": [{"episode": 2, "timecode": 5}]})",
         "ok: 5@2 (episode_offsets)"},
        {"episodes form, last item never read",
         R"({"episodes": [{"duration": 60}, {"start": 60, "end": 130.5}, {}]})", "ok: 60@2 130.5@3 (episode_offsets)"},
        {"episodes form keeps the next item's number", R"({"episodes": [{"duration": 10}, {"episode": 7}]})",
         "ok: 10@7 (episode_offsets)"},
        {"running sum rounded to the millisecond", R"({"episodes": [{"duration": 1.0004}, {"duration": 1.0004}, {}]})",
         "ok: 1@2 2.001@3 (episode_offsets)"},
        {"one episode", R"({"episodes": [{"duration": 60}]})", "episode_offsets.json must contain at least 2 episodes"},
        {"item without a length", R"({"episodes": [{"start": 1}, {}]})", "each episode must contain duration or start/end"},
        {"non-positive length", R"({"episodes": [{"start": 5, "end": 5}, {}]})", "episode duration must be positive"},
        {"end parsed first", R"({"episodes": [{"start": "x", "end": null}, {}]})", "invalid time value"},
        {"boundaries text falls back to episodes", R"({"boundaries": "no", "episodes": [{"duration": 3}, {}]})",
         "ok: 3@2 (episode_offsets)"},
        {"neither form", R"({"episodes": 3})", "episode_offsets.json must contain boundaries or episodes"},
        {"narrative record refused",
         R"({"strategy": "narrative_analysis", "episodes": null, "offsets": [{"scene_id": "场2-1"}]})",
         "episode_offsets.json must contain boundaries or episodes"},
        {"not an object", "[1]", "episode_offsets.json must be a JSON object"},
        {"sorted by timecode", R"({"boundaries": [{"episode": 3, "timecode": 200}, {"episode": 2, "timecode": 90}]})",
         "ok: 90@2 200@3 (episode_offsets)"},
        {"equal timecodes", R"({"boundaries": [{"episode": 2, "timecode": 9}, {"episode": 3, "timecode": "9"}]})",
         "boundary timecodes must be strictly increasing"},
        {"float episode", R"({"boundaries": [{"episode": 2.0, "timecode": 9}]})", "boundary episode must start from 2"},
        {"text episode", R"({"boundaries": [{"episode": "2", "timecode": 9}]})", "boundary episode must start from 2"},
        {"missing episode", R"({"boundaries": [{"timecode": 9}]})", "boundary episode must start from 2"},
        {"episode taken modulo 2^32", R"({"boundaries": [{"episode": 4294967298, "timecode": 9}]})",
         "ok: 9@2 (episode_offsets)"},
        {"empty boundaries", R"({"boundaries": []})", "no episode boundaries found"},
        {"first timecode must exceed -1", R"({"boundaries": [{"episode": 2, "timecode": -1}]})",
         "boundary timecodes must be strictly increasing"},
        {"first bad timecode ends the read", R"({"boundaries": [{"episode": 2, "timecode": "1:2"}, {"episode": 3}]})",
         "invalid timecode: 1:2"},
    };
    // One folder serves the whole table, since read_offsets overwrites the file for each row.
    WorkDir dir;
    for (const auto& c : cases) EXPECT_EQ(read_offsets(dir, c.doc), c.expected) << c.label;
}

// A missing file and a malformed one must stay distinguishable: the first reports not-found, the
// second a JSON error that carries the file's path.
TEST(EpisodeOffsets, MissingOrMalformedFileKeepsItsPath) {
    WorkDir dir;
    auto missing = parse_episode_offsets(dir / "episode_offsets.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    dir.write_text("episode_offsets.json", "{");
    auto broken = parse_episode_offsets(dir / "episode_offsets.json");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(broken.error().path, dir / "episode_offsets.json");
}

// A time is either a number of seconds or text, as plain seconds or as exactly three
// colon-separated fields. White space around the text is trimmed, including the ideographic and
// no-break spaces, but a space inside a field is an error.
TEST(EpisodeOffsets, TimeValues) {
    struct Case {
        Json value;
        const char* expected;
    };
    // Fields may be fractional: "01:00:05.5" is 3600 + 5.5 = 3605.5, and "1.5:0:0" is 1.5 * 3600 =
    // 5400. "1:2" is refused, not read as minutes and seconds.
    const Case cases[] = {
        {90, "90"},
        {12.25, "12.25"},
        {"00:01:30", "90"},
        {" 01:00:05.5 ", "3605.5"},
        {"\u3000 42.5\u00a0", "42.5"},
        {"1.5:0:0", "5400"},
        {"1:2", "invalid timecode: 1:2"},
        {"1:2:3:4", "invalid timecode: 1:2:3:4"},
        {"1: 2:3", "invalid timecode: 1: 2:3"},
        {"1::3", "invalid timecode: 1::3"},
        {"abc", "invalid timecode: abc"},
        {"   ", "empty timecode"},
        {nullptr, "invalid time value"},
        {true, "invalid time value"},
        {Json::array({1}), "invalid time value"},
    };
    for (const auto& c : cases) {
        auto seconds = parse_time_value(&c.value);
        EXPECT_EQ(seconds ? fmt::format("{}", *seconds) : seconds.error().display(), c.expected) << c.value.dump();
    }
    // A null pointer gives the same error as a JSON null.
    EXPECT_EQ(parse_time_value(nullptr).error().display(), "invalid time value");
}

// The shots give a duration of 100 s, and the shot without an end is skipped. Three episodes need
// two boundaries, at 100/3 and 200/3, rounded to 33.333 and 66.667.
TEST(EpisodeOffsets, EqualSplitOfTheShotsDuration) {
    WorkDir dir;
    dir.write_json("structured_data/shots.json",
                   Json::array({Json{{"id", "1"}, {"end", 40}}, Json{{"id", "2"}, {"end", 100.0}}, Json{{"id", "3"}}}));
    auto path = write_equal_duration_boundaries(dir.path(), {.episode_count = 3});
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, dir / "episode_offsets.json");
    EXPECT_EQ(dir.read_json("episode_offsets.json"),
              Json::parse(R"({"schema_version": "1.0", "source": "native_equal_duration_auto",
                 "strategy": "equal_duration", "episodes": 3, "duration": 100.0, "boundaries": [
                 {"episode": 2, "timecode": 33.333, "confidence": 0.5, "reason": "equal_duration_native_auto"},
                 {"episode": 3, "timecode": 66.667, "confidence": 0.5, "reason": "equal_duration_native_auto"}]})"));
    // The file it writes reads back as offsets.
    auto boundaries = parse_episode_offsets(*path);
    // Guards the link between writer and reader: the file also has an "episodes" key, holding a
    // count, and the reader must use the boundaries instead.
    ASSERT_TRUE(boundaries);
    EXPECT_EQ(boundaries->size(), 2u);
    EXPECT_EQ(boundaries->front().source, "native_equal_duration_auto");

    // The folder "sub" does not exist yet, so the writer has to create it. Two episodes give one
    // boundary, at 100/2 = 50.
    auto elsewhere = write_equal_duration_boundaries(dir.path(), {.output = dir / "sub/o.json", .episode_count = 2});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(dir.read_json("sub/o.json")["boundaries"][0]["timecode"], 50.0);
}

// metadata.json is consulted only when the shots yield no numeric end. A shot ending at 0 does
// count as a duration and fails as not positive, with no fallback.
TEST(EpisodeOffsets, EqualSplitFailures) {
    struct Case {
        const char* label;
        Json shots;
        Json metadata;  // null: no file
        const char* expected;  // "{}" stands for the work folder
    };
    // The text "9" is no numeric end, so the first row takes 80 from the metadata. In the second
    // row "duration" is present as text, and that alone keeps the valid duration_s from being
    // used.
    const Case cases[] = {
        {"shots without a numeric end use metadata", Json::array({Json{{"end", "9"}}}), Json{{"duration_s", 80}},
         "ok 80"},
        {"duration wins over duration_s even as text", Json::array(), Json{{"duration", "80"}, {"duration_s", 80}},
         "source duration not found in {}/structured_data/shots.json or {}/structured_data/metadata.json"},
        {"no duration at all", Json::array(), Json::object(),
         "source duration not found in {}/structured_data/shots.json or {}/structured_data/metadata.json"},
        {"zero duration", Json::array({Json{{"end", 0}}}), nullptr, "source duration must be positive"},
        {"metadata missing", Json::array(), nullptr, "I/O error at {}/structured_data/metadata.json"},
        {"shots not a list", Json::object(), nullptr, "JSON error at {}/structured_data/shots.json"},
    };
    for (const auto& c : cases) {
        WorkDir dir;
        dir.write_json("structured_data/shots.json", c.shots);
        // A null entry leaves the file out, which is a different failure from a metadata file
        // without a duration.
        if (!c.metadata.is_null()) dir.write_json("structured_data/metadata.json", c.metadata);
        auto path = write_equal_duration_boundaries(dir.path(), {.episode_count = 2});
        std::string got = path ? fmt::format("ok {}", dir.read_json("episode_offsets.json")["duration"].get<double>())
                               : path.error().display();
        std::string expected = c.expected;
        // One message names the folder twice, so the search starts again after each replacement.
        // The loop ends only because the folder's path does not itself contain "{}".
        for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}"))
            expected.replace(at, 2, dir.path().string());
        EXPECT_EQ(got.substr(0, expected.size()), expected) << c.label;
    }
}

// The folder does not exist, so reading anything before checking the count would give an I/O error
// instead of this message.
TEST(EpisodeOffsets, CountBelowTwoFailsBeforeAnyRead) {
    for (std::uint32_t count : {0u, 1u}) {
        auto path = write_equal_duration_boundaries("/nonexistent/work", {.episode_count = count});
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().display(), "episode count must be at least 2");
    }
}

// The strategy value decides, and a missing file answers false instead of raising an error.
TEST(EpisodeOffsets, NarrativeRecordIsRecognised) {
    WorkDir dir;
    dir.write_json("a.json", Json{{"strategy", "narrative_analysis"}, {"episodes", nullptr}});
    dir.write_json("b.json", Json{{"strategy", "equal_duration"}, {"boundaries", Json::array()}});
    EXPECT_TRUE(is_narrative_analysis_file(dir / "a.json"));
    EXPECT_FALSE(is_narrative_analysis_file(dir / "b.json"));
    EXPECT_FALSE(is_narrative_analysis_file(dir / "missing.json"));
}
