/*
 * Checks how timed sentences are handed out to video shots and how the resulting rows look as
 * JSON. Tables of small transcripts pin the edge cases, one test runs ffmpeg to get real scene
 * cuts and carries them through shots.json and aligned_data.json, and the last compares random
 * input with a simple reference walk. Sentences go from JSON text through align_sentences_to_shots
 * to rows, which small helpers reduce to lists of texts so that a mismatch is easy to read. The
 * walk keeps one cursor across shots, so the order of both shots and sentences affects the result.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>


#include "common/transcript_test_util.hpp"
#include "velmora/core/number.hpp"
#include "velmora/pipeline/transcription/sentence_alignment.hpp"

extern char** environ;

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using media::Shot;

namespace {

// A malformed literal throws from the parser, so a typing mistake in a test table shows up as an
// exception rather than as an empty transcript.
std::vector<Json> sentence_list(const char* json) { return Json::parse(json).get<std::vector<Json>>(); }

Json aligned(const std::vector<Shot>& shots, const char* sentences) {
    return aligned_shots_to_json(align_sentences_to_shots(shots, sentence_list(sentences)));
}

// The dialogue texts of every row.
std::vector<std::vector<std::string>> texts_by_shot(const Json& rows) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : rows) {
        // The empty list is added before the dialogues are read, so a shot without dialogue still
        // holds its place and list k belongs to shot k.
        out.emplace_back();
        for (const auto& d : row["dialogues"]) out.back().push_back(d["text"].get<std::string>());
    }
    return out;
}

// The two shots touch at 10, so a sentence starting exactly there tells whether the boundary
// belongs to the earlier or the later shot.
const std::vector<Shot> kTwoShots = {{"shot_0001", 0, 10, 10}, {"shot_0002", 10, 20, 10}};

}  // namespace

// A string comes back unchanged, a missing or null text becomes empty, and other values become
// their compact JSON form, so 12 gives "12". A sentence that is not an object gives an empty text,
// even when it is itself a string.
TEST(TextOf, Rule) {
    struct Case {
        const char* sentence;
        std::string text;
    };
    const Case cases[] = {
        {R"({"text":"你好"})", "你好"},
        {R"({})", ""},
        {R"({"text":null})", ""},
        {R"({"text":12})", "12"},
        {R"({"text":1.5})", "1.5"},
        {R"({"text":true})", "true"},
        {R"({"text":[1,"a"]})", "[1,\"a\"]"},
        {R"({"text":{"b":1}})", "{\"b\":1}"},
        {R"("bare")", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(Json::parse(c.sentence)), c.text) << c.sentence;
}

// The start time alone picks the shot: 9.5 belongs to [0, 10) although the sentence ends at 12,
// and 10.0 belongs to the next shot. A start at or past the shot's end, or one that cannot be
// read, stops the scan for that shot. The cursor moves on only past readable ends at or before the
// shot's start. So "bad" with end 9 blocks the first shot but is passed for the second, while
// "bad" with no end blocks both. The string " 11" counts as unreadable because of its leading
// blank.
TEST(Alignment, StartInsideHalfOpenShot) {
    struct Case {
        const char* name;
        const char* sentences;
        std::vector<std::vector<std::string>> expected;
    };
    const Case cases[] = {
        {"across the cut stays in the first",
         R"([{"text":"a","start":9.5,"end":12.0},{"text":"b","start":10.0,"end":11}])", {{"a"}, {"b"}}},
        {"before the first and at the last end belong nowhere",
         R"([{"text":"early","start":-1,"end":0.5},{"text":"in","start":0,"end":1},{"text":"late","start":20,"end":21}])",
         {{"in"}, {}}},
        {"numeric strings read as written",
         R"([{"text":"s","start":"3.5","end":"4"},{"text":"blank","start":" 11","end":12},{"text":"t","start":12,"end":13}])",
         {{"s"}, {}}},
        {"missing end still aligned",
         R"([{"text":"a","start":1},{"text":"b","start":11,"end":12}])", {{"a"}, {"b"}}},
        {"unreadable start and end end every later scan",
         R"([{"text":"a","start":1,"end":2},{"text":"bad","start":"x"},{"text":"c","start":12,"end":13}])",
         {{"a"}, {}}},
        {"later sentences reach shots after a readable end",
         R"([{"text":"bad","start":null,"end":9},{"text":"b","start":9.2,"end":9.5},{"text":"c","start":12,"end":13}])",
         {{}, {"c"}}},
        {"a later-starting sentence stops the scan",
         R"([{"text":"late","start":12,"end":13},{"text":"early","start":1,"end":2}])", {{}, {"late"}}},
        {"infinite start stops the scan",
         R"([{"text":"a","start":"inf","end":2},{"text":"b","start":3,"end":4}])", {{}, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts_by_shot(aligned(kTwoShots, c.sentences)), c.expected) << c.name;
}

TEST(Alignment, CursorPersistsAcrossShots) {
    // Shots visited out of time order: the sentence passed over for the first shot is gone for good.
    const std::vector<Shot> shots = {{"shot_0002", 10, 20, 10}, {"shot_0001", 0, 10, 10}};
    // For the shot starting at 10 the cursor passes "a", which ends at 2, and "b" is taken. The
    // shot from 0 to 10 then begins its scan at "b", whose start of 11 stops it at once, so its
    // row is empty.
    EXPECT_EQ(texts_by_shot(aligned(shots, R"([{"text":"a","start":1,"end":2},{"text":"b","start":11,"end":12}])")),
              (std::vector<std::vector<std::string>>{{"b"}, {}}));
}

TEST(Alignment, RowsCarryOnlyTheirMembers) {
    const auto rows = aligned(kTwoShots, R"([
        {"text":"s","start":"3.5","end":"4","extra":1},
        {"text":"n","start":5,"speaker_id":null},
        {"text":12,"start":6,"end":7,"speaker_id":"spk_1"}])");
    // Times are written as floating-point numbers even when they arrive as strings or integers,
    // and a missing end becomes 0.0. The "extra" member is dropped. A speaker_id of null is
    // written because the key was present, while the first sentence has no such key and gets none.
    EXPECT_EQ(core::to_json_pretty(rows[0]["dialogues"]),
              R"([
  {
    "end": 4.0,
    "start": 3.5,
    "text": "s"
  },
  {
    "end": 0.0,
    "speaker_id": null,
    "start": 5.0,
    "text": "n"
  },
  {
    "end": 7.0,
    "speaker_id": "spk_1",
    "start": 6.0,
    "text": "12"
  }
])");
    // A shot without sentences still produces a row, with an empty dialogues array rather than a
    // missing member.
    EXPECT_EQ(core::to_json_compact(rows[1]),
              R"({"dialogues":[],"duration":10.0,"end":20.0,"shot_id":"shot_0002","start":10.0})");
}

namespace {

// Runs a program with its standard error sent to `log`; returns the exit status.
int run_logged(const std::vector<std::string>& argv, const core::fs::path& log) {
    // The pointers refer to the strings inside argv, which must outlive the spawn call. The list
    // needs a closing null pointer because posix_spawnp finds the end of the arguments that way.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty standard input keeps ffmpeg from reading the terminal for its interactive keys
    // while the test waits.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC discards the previous run's output, so when two runs share a log the later reader
    // sees just the second one.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This has to follow the open: file actions run in the order added, and descriptor 2 must copy
    // the log, not the inherited standard output. Both streams end up in the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A program that could not be started and one ended by a signal both report -1, which cannot
    // be mistaken for an exit status of 0 to 255.
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Contiguous shots from ffmpeg's scene cuts, built the way the detector writes them.
std::vector<Shot> shots_from_cuts(std::vector<double> cuts, double duration) {
    std::vector<Shot> shots;
    double start = 0;
    // The clip's end serves as the final cut and closes the last shot. Cuts 2 and 5 with duration
    // 7.5 give [0, 2], [2, 5] and [5, 7.5]; with no cuts there is one shot over the whole clip.
    cuts.push_back(duration);
    for (double cut : cuts) {
        // Both edges are rounded from the unrounded cut, so one shot's end and the next one's
        // start come from the same value and match exactly. The duration is rounded again because
        // subtracting two rounded values can leave a tiny binary error.
        const double s = media::round_ms(start), e = media::round_ms(cut);
        shots.push_back({media::shot_id(shots.size() + 1), s, e, media::round_ms(e - s)});
        start = cut;
    }
    return shots;
}

}  // namespace

TEST(Alignment, EndToEndWithDetectedShots) {
    test_support::TempDir dir;
    const auto clip = dir.path() / "clip.mp4";
    const auto log = dir.path() / "ffmpeg.log";
    // Three plain colours of 2, 3 and 2.5 seconds are joined into one clip of 7.5 seconds, so the
    // hard cuts fall at 2 and 5. A failed run prints ffmpeg's own log.
    ASSERT_EQ(run_logged({"ffmpeg", "-hide_banner", "-y", "-f", "lavfi", "-i", "color=c=red:s=160x120:d=2:r=25",
                          "-f", "lavfi", "-i", "color=c=blue:s=160x120:d=3:r=25", "-f", "lavfi", "-i",
                          "color=c=green:s=160x120:d=2.5:r=25", "-filter_complex",
                          "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-pix_fmt", "yuv420p",
                          clip.string()},
                         log),
              0)
        << test_support::read_file(log);
    // The select filter passes on just the frames whose scene score exceeds 0.35, and showinfo
    // logs one line with a pts_time for each of them. The null output discards the video, since
    // the log is all that is needed.
    ASSERT_EQ(run_logged({"ffmpeg", "-hide_banner", "-nostats", "-i", clip.string(), "-vf",
                          "select='gt(scene,0.35)',showinfo", "-f", "null", "-"},
                         log),
              0)
        << test_support::read_file(log);
    std::vector<double> cuts;
    const auto text = test_support::read_file(log);
    const std::string key = "pts_time:";
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
        // The number runs from just after the key to the first character that is neither a digit
        // nor a point. Searching again from pos + 1 moves past this match.
        const auto begin = pos + key.size();
        const auto end = text.find_first_not_of("0123456789.", begin);
        cuts.push_back(*core::parse_f64_strict(text.substr(begin, end - begin)));
    }
    ASSERT_EQ(cuts.size(), 2u) << text;

    const auto shots_path = dir.path() / "structured_data" / "shots.json";
    ASSERT_TRUE(media::write_shots(shots_path, shots_from_cuts(cuts, 7.5)));
    const auto shots = media::read_shots(shots_path);
    ASSERT_TRUE(shots) << shots.error().display();

    // The shots are [0, 2), [2, 5) and [5, 7.5). The second sentence starts at 1.9 and stays in
    // the first shot although it ends at 2.6, the one at 2.0 opens the second shot, and the string
    // "4.0" is read as a number. The sentence at 8.0 starts after the last shot and appears in no
    // row.
    const auto rows = align_sentences_to_shots(*shots, sentence_list(R"([
        {"text":"红色开场","start":0.3,"end":1.8},
        {"text":"跨过切点","start":1.9,"end":2.6,"speaker_id":"spk_0"},
        {"text":"蓝色","start":2.0,"end":3.0},
        {"text":"继续","start":"4.0","end":5.5},
        {"text":"绿色","start":5.2,"end":6.0},
        {"text":"片尾之后","start":8.0,"end":9.0}])"));
    const auto doc = aligned_shots_to_json(rows);
    ASSERT_TRUE(core::atomic_write_json(dir.path() / "structured_data" / "aligned_data.json", doc));
    const auto back = core::read_json_checked(dir.path() / "structured_data" / "aligned_data.json");
    ASSERT_TRUE(back);
    // Reading the file back and comparing the whole document shows that no text or time changed on
    // its way through the disk.
    EXPECT_EQ(*back, doc);
    EXPECT_EQ(texts_by_shot(*back),
              (std::vector<std::vector<std::string>>{{"红色开场", "跨过切点"}, {"蓝色", "继续"}, {"绿色"}}));
    EXPECT_EQ((*back)[1]["shot_id"], "shot_0002");
    EXPECT_EQ((*back)[1]["start"], 2.0);
    EXPECT_EQ((*back)[0]["dialogues"][1]["speaker_id"], "spk_0");
}

namespace {

// The plain walk, kept here as the reference: every shot scans on from the cursor.
Json reference_alignment(const std::vector<Shot>& shots, const std::vector<Json>& sentences) {
    // An infinite or not-a-number value is treated like a missing one, so the loops below need to
    // test for just one kind of unusable time.
    const auto number = [](const Json& s, const char* key) -> std::optional<double> {
        const auto v = sentence_number(s, key);
        return v && std::isfinite(*v) ? v : std::nullopt;
    };
    Json rows = Json::array();
    std::size_t cursor = 0;
    for (const auto& shot : shots) {
        // The cursor is never moved back, so a sentence passed here is lost to later shots as
        // well. A sentence without a usable end stops the cursor, because nothing shows that it is
        // over.
        while (cursor < sentences.size() && number(sentences[cursor], "end") &&
               *number(sentences[cursor], "end") <= shot.start)
            ++cursor;
        Json names = Json::array();
        for (std::size_t j = cursor; j < sentences.size(); ++j) {
            const auto start = number(sentences[j], "start");
            // The two tests differ on purpose: a late or unreadable start ends the scan for this
            // shot, while a start before the shot skips just this sentence. With starts 12 and 1,
            // the shot [0, 10) gets nothing, since the scan ends at 12.
            if (!start || *start >= shot.end) break;
            if (*start < shot.start) continue;
            // The raw value is comparable with the aligner's string because the generated
            // sentences carry string texts. The member must exist, as reading a missing key from a
            // const object is not allowed.
            names.push_back(sentences[j]["text"]);
        }
        rows.push_back(names);
    }
    return rows;
}

Json names_by_shot(const std::vector<AlignedShot>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json names = Json::array();
        for (const auto& d : row.dialogues) names.push_back(d.text);
        out.push_back(names);
    }
    return out;
}

}  // namespace

// Untidy transcripts (no end, an end far ahead, no start, starts out of order) and shot lists in
// order, overlapping, reversed or inverted: every row matches the plain walk.
TEST(Alignment, UntidyTranscriptsGiveThePlainWalksRows) {
    // A fixed seed makes each run use the same data, so a reported round can be reproduced. The
    // state carries over between rounds, which means that a single round cannot be replayed
    // without those before it.
    std::uint64_t state = 12345;
    const auto next = [&](std::uint64_t range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper bits are used because the low bits of this kind of generator repeat after
        // short periods. The result lies from 0 to range - 1, so range must not be 0.
        return (state >> 33) % range;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<Json> sentences;
        const std::size_t n = next(40);
        for (std::size_t i = 0; i < n; ++i) {
            Json s{{"text", "s" + std::to_string(i)}};
            // Starts are multiples of 0.5 from 0 to 49.5, so they often fall exactly on shot
            // edges, which are whole numbers.
            const double start = static_cast<double>(next(100)) / 2;
            switch (next(8)) {
                case 0: break;                                        // no start
                case 1: s["start"] = start; break;                    // no end
                case 2: s["start"] = start; s["end"] = 1e9; break;    // end far ahead
                case 3: s["start"] = "x"; s["end"] = start; break;    // unreadable start
                // Half of the eight choices land here and give ordinary sentences. The length may
                // be 0, which makes start and end equal.
                default: s["start"] = start; s["end"] = start + static_cast<double>(next(10)); break;
            }
            sentences.push_back(std::move(s));
        }
        if (round % 2 == 0)  // half the rounds keep sentences in time order
            std::stable_sort(sentences.begin(), sentences.end(), [](const Json& a, const Json& b) {
                // Sentences without a numeric start sort to the front with key -1, below the
                // smallest generated start of 0. They can therefore block the scan from the
                // beginning.
                const auto key = [](const Json& s) {
                    const auto it = s.find("start");
                    return it != s.end() && it->is_number() ? it->get<double>() : -1.0;
                };
                return key(a) < key(b);
            });
        std::vector<Shot> shots;
        double t = 0;
        const std::size_t m = 1 + next(12);
        for (std::size_t k = 0; k < m; ++k) {
            // A length of 0 is possible; such a shot can hold no sentence because its start and
            // end are equal.
            double len = static_cast<double>(next(12));
            const int shape = static_cast<int>(next(20));
            if (round % 5 == 1 && shape == 0) len = -3;  // a shot ending before it starts
            const double start = round % 7 == 3 && shape == 1 ? t - 5 : t;  // overlapping / out of order
            shots.push_back({"shot_" + std::to_string(k), start, start + len, len});
            // A negative length does not pull the next shot back, as it counts as 0 here. A shot
            // moved back by 5 does, because t continues from its shifted start.
            t = start + std::max(len, 0.0);
        }
        if (round % 11 == 5) std::reverse(shots.begin(), shots.end());
        EXPECT_EQ(names_by_shot(align_sentences_to_shots(shots, sentences)), reference_alignment(shots, sentences))
            << "round " << round;
    }
}
