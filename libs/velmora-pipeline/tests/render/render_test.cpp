/*
 * Checks the shot table from single values up to the finished breakdown.csv. Smaller tests pin
 * value text, quoting, cells and row layout on data in memory; later ones run write_breakdown_csv
 * on a work folder that supplies shots, annotations, resolved speakers and transcript doubts. One
 * shared writer fills that folder, so a change to its data also changes what the golden table must
 * hold. The last test passes the table to LibreOffice in a child process whose run time is
 * bounded.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/scene_work_dir.hpp"
#include "velmora/core/env.hpp"
#include "velmora/pipeline/common/dialogue_index.hpp"
#include "velmora/pipeline/render/render.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;
namespace fs = std::filesystem;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
// Cell numbers in the tests are zero-based positions in this list: 3 is the duration, 8 the
// characters, 9 the dialogue, 11 the on-screen text. A sixteenth column, 听写提示, follows only when
// the set of uncertain shots is not empty.
const std::string kHeader15 = "镜头号,起始时间,结束时间,时长(s),景别,运镜,场景ID,场景地点,角色,台词,画面描述,画面文字,情绪,宏情绪,叙事功能";

// The cells of the one data row of a rendered table (no quoted cells expected).
std::vector<std::string> row_cells(const std::string& csv) {
    const auto first = csv.find("\r\n") + 2;
    const auto line = csv.substr(first, csv.find("\r\n", first) - first);
    std::vector<std::string> cells;
    std::size_t start = 0;
    // Empty cells are kept, since two commas in a row push an empty string. The text after the
    // last comma is pushed after the loop, so 14 commas give 15 cells.
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
        cells.push_back(line.substr(start, comma - start));
    cells.push_back(line.substr(start));
    return cells;
}

// A failed render comes back as readable text instead of a table, so the failing check prints the
// reason.
std::string render_one(const Json& annotation, const ShotMap& shots = {}) {
    auto csv = render_breakdown_csv({annotation}, shots, {});
    return csv ? *csv : "error: " + csv.error().display();
}

// Writes the work folder the golden table was made from.
void write_golden_work_folder(const WorkDir& work) {
    // The times cover the awkward inputs: a start given as text, a numeric id, a negative start
    // and an end that is no number. The last annotation below, shot_0005, has no entry here at
    // all.
    work.write_json("structured_data/shots.json", Json::parse(R"([
        {"id": "shot_0001", "start": 0.0, "end": 2.84, "duration": 2.84},
        {"id": "shot_0002", "start": "12.5", "end": 15, "duration": 3},
        {"id": 12, "start": 3725.9, "end": 3729.0, "duration": 3.0},
        {"id": "shot_0004", "start": -1, "end": "abc", "duration": "4.5"}
    ])"));
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": "shot_0001", "shot_type": "中景", "camera_movement": "固定", "scene_id": "S01",
         "scene_location": "客栈", "characters": ["李四", "张三"],
         "dialogue": [{"dialogue_id": "d_shot_0001_000", "speaker": "[待确认]", "text": "你好，掌柜"},
                      {"dialogue_id": "d_shot_0001_001", "speaker": "张三", "text": "他说\"快走\""}],
         "visual_description": "李四推门而入", "on_screen_text": ["  客栈  ", "", 5],
         "emotion": "紧张", "macro_emotion": "悬疑", "narrative_function": "开场"},
        {"shot_id": "shot_0002", "shot_type": "近景", "camera_movement": "推", "scene_id": "S01",
         "scene_location": "客栈", "characters": ["A", null, 3, true],
         "dialogue": [{"speaker": "小米", "text": "走"}, "bare", {"text": "好"}],
         "visual_description": "第一行\n第二行", "on_screen_text": "  "},
        {"shot_id": 12, "scene_id": 2, "scene_location": "宫殿", "characters": "李四",
         "dialogue": [{"speaker": "李四", "text": "朕累了"}], "on_screen_text": [" 出租 ", "", 5],
         "emotion": "疲惫", "narrative_function": "转折"},
        {"shot_id": "shot_0004", "dialogue": "not a list", "characters": ["A", "", "B"]},
        {"shot_id": "shot_0005", "visual_description": "黑场"}
    ])"));
    // d_shot_0001_000 occurs twice and the later row, 李四, must win. The null speaker leaves 张三 in
    // place. d_shot_0002_002 matches no written id: it addresses the third dialogue item of
    // shot_0002 by position, with the bare string before it counted as item 1.
    work.write_json("dialogue_resolved.json", Json::parse(R"([
        {"dialogue_id": "d_shot_0001_000", "speaker_resolved": "王五", "confidence": 0.4},
        {"dialogue_id": "d_shot_0001_000", "speaker_resolved": "李四", "confidence": 0.9},
        {"dialogue_id": "d_shot_0001_001", "speaker_resolved": null, "confidence": 0.1},
        {"dialogue_id": "d_shot_0002_002", "speaker_resolved": "小米", "confidence": 0.8},
        {"speaker_resolved": "无名"}
    ])"));
    // The span 12 to 14 contains the sentence at 13, whose text 好 is spoken in shot_0002 at 12.5
    // to 15. That one match makes the table gain its sixteenth column and marks the shot's row.
    work.write_json("structured_data/_transcript_health.json",
                    Json::parse(R"({"asr_uncertain_spans": [{"start_s": 12.0, "end_s": 14.0}]})"));
    work.write_json("structured_data/sentences.json", Json::parse(R"([{"start": 13.0, "text": "好"}])"));
    work.write_json("structured_data/aligned_data.json",
                    Json::parse(R"([{"shot_id": "shot_0002", "start": 12.5, "end": 15.0}])"));
}

// Runs argv as a child in its own process group; the exit status, or -1 when it did not end
// within the bound (then the group is killed).
int run_child(const std::vector<std::string>& args, int max_seconds) {
    // The pointers borrow the strings in args, which stay alive until this function returns.
    // execvp needs the null pointer at the end to know where the list stops.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both set the group, because either may run first after fork. With only
        // one of the calls, the parent could signal a group that does not exist yet, or the
        // program could start before it has its own group.
        setpgid(0, 0);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
        // from the test process, which exit would run a second time; 127 is the shell's usual
        // status for a command that was not found.
        _exit(127);
    }
    if (pid < 0) return -1;
    setpgid(pid, pid);
    // Polls every 50 ms instead of blocking, so the limit can be enforced: 240 seconds allow 4800
    // polls. A child ended by a signal has no exit status and also gives -1.
    for (int waited_ms = 0; waited_ms < max_seconds * 1000; waited_ms += 50) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The negative id signals the whole group, so processes the program started, and which stayed
    // in its group, die too. The waitpid after it collects the killed child, which would otherwise
    // remain as a zombie.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool on_path(const std::string& program) {
    const std::string path = core::env_text("PATH").value_or("");
    // start may equal the size, so the piece after a trailing colon gets its turn; the next step
    // sets start to size + 1 and ends the loop. Empty entries are skipped, and an unset PATH
    // therefore finds nothing.
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start && access((fs::path(path.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

TEST(DialogueIndex, ScalarIdsLaterRowWins) {
    const std::vector<Json> rows = Json::parse(R"([
        {"dialogue_id": "d_S1_000", "v": 1}, {"dialogue_id": "d_S1_000", "v": 2}, {"dialogue_id": 7, "v": 3},
        {"dialogue_id": true, "v": 4}, {"dialogue_id": null}, {"dialogue_id": ["x"]}, {"v": 5}, "row"
    ])");
    const auto index = dialogue_id_index(rows);
    // Eight rows leave three keys. The two d_S1_000 rows share one, 7 and true are keyed by their
    // text, and the rows with a null id, a list id, no id or no object at all are passed over.
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index.at("d_S1_000")["v"], 2);
    EXPECT_EQ(index.at("7")["v"], 3);
    EXPECT_EQ(index.at("true")["v"], 4);
}

TEST(Render, ValueTextAndEscaping) {
    // Numbers keep their JSON look: 3.0 does not shrink to 3, and the largest unsigned 64-bit
    // integer must not pass through a double, which would round it. Null, lists and objects give
    // no value instead of an empty text, so a caller can tell them from "".
    const std::pair<const char*, std::optional<std::string>> values[] = {
        {R"("x")", "x"},         {"12", "12"},           {"-3", "-3"},
        {"18446744073709551615", "18446744073709551615"}, {"3.0", "3.0"},   {"0.0", "0.0"},
        {"2.84", "2.84"},        {"1.5e-7", "1.5e-7"},   {"-2.5e-8", "-2.5e-8"},
        {"1e16", "1e+16"},       {"-1e300", "-1e+300"},  {"0.00001", "0.00001"},
        {"true", "true"},        {"false", "false"},     {"null", std::nullopt},
        {"[1]", std::nullopt},   {"{}", std::nullopt},
    };
    for (const auto& [json, text] : values) EXPECT_EQ(render::value_text(Json::parse(json)), text) << json;

    // A comma, a double quote, LF or CR forces quoting, and inner quotes are doubled. The bar and
    // semicolon do not, although the bar separates items inside a cell.
    const std::pair<const char*, const char*> cells[] = {
        {"", ""}, {"plain 文字", "plain 文字"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""}, {"a|b; c", "a|b; c"},
    };
    for (const auto& [cell, escaped] : cells) EXPECT_EQ(escape_csv_field(cell), escaped) << cell;
}

TEST(Render, OnScreenTextItems) {
    // Either a string or a list is accepted, with items trimmed and blanks dropped. A number
    // counts only inside a list: there 5 becomes "5", while a bare 5 gives no items.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"({"on_screen_text": "  "})", {}},
        {R"({"on_screen_text": " 出口 "})", {"出口"}},
        {R"({"on_screen_text": [" 出租 ", "", 5, null, {"a": 1}, "  "]})", {"出租", "5"}},
        {R"({"on_screen_text": 5})", {}},
        {R"({})", {}},
    };
    for (const auto& [doc, items] : cases) EXPECT_EQ(on_screen_text_items(Json::parse(doc)), items) << doc;
}

TEST(Render, Cells) {
    // Times print as whole seconds with the fraction cut off: 3725.9 is 1 hour, 2 minutes and 5
    // seconds, so 01:02:05, and "12.5" gives 00:00:12. Negative or unparsable times become zero,
    // while durations are copied as text.
    const ShotMap shots = index_shots_by_id(std::vector<Json>(Json::parse(R"([
        {"id": 12, "start": 3725.9, "end": "12.5", "duration": 3.0},
        {"id": "s1", "start": -4, "end": "x", "duration": "2.50"}
    ])")));
    struct Case {
        const char* label;
        const char* annotation;
        std::size_t cell;
        std::string expected;
    };
    // Ids meet as text, so "12" finds the shot with id 12. Null characters vanish, but an empty
    // name keeps its place and yields A//B. In dialogue a missing or null speaker prints as ?, an
    // empty one stays empty, and items that are not objects are skipped.
    const Case cases[] = {
        {"numeric shot id", R"({"shot_id": 12})", 0, "12"},
        {"numeric id matches numeric shot", R"({"shot_id": "12"})", 1, "01:02:05"},
        {"string end read as seconds", R"({"shot_id": 12})", 2, "00:00:12"},
        {"whole float duration keeps .0", R"({"shot_id": 12})", 3, "3.0"},
        {"negative start", R"({"shot_id": "s1"})", 1, "00:00:00"},
        {"unparsable end", R"({"shot_id": "s1"})", 2, "00:00:00"},
        {"string duration unchanged", R"({"shot_id": "s1"})", 3, "2.50"},
        {"absent shot: no duration", R"({"shot_id": "zz"})", 3, ""},
        {"absent shot: zero start", R"({"shot_id": "zz"})", 1, "00:00:00"},
        {"characters skip non-text", R"({"shot_id": "zz", "characters": ["A", null, 3, true]})", 8, "A/3/true"},
        {"empty character keeps its place", R"({"shot_id": "zz", "characters": ["A", "", "B"]})", 8, "A//B"},
        {"characters as a string", R"({"shot_id": "zz", "characters": "A"})", 8, ""},
        {"dialogue items", R"({"shot_id": "zz", "dialogue": [{"speaker": "小米", "text": "走"}, "x", {"text": "好"}]})", 9,
         "小米: 走 | ?: 好"},
        {"dialogue numeric text and empty speaker", R"({"shot_id": "zz", "dialogue": [{"speaker": "", "text": 5}, {"speaker": null}]})",
         9, ": 5 | ?: "},
        {"dialogue not a list", R"({"shot_id": "zz", "dialogue": {"speaker": "a"}})", 9, ""},
        {"on-screen items", R"({"shot_id": "zz", "on_screen_text": [" 出租 ", "", 5]})", 11, "出租|5"},
        {"scene id number", R"({"shot_id": "zz", "scene_id": 2.5})", 6, "2.5"},
        {"macro emotion", R"({"shot_id": "zz", "macro_emotion": "压抑"})", 13, "压抑"},
    };
    for (const auto& c : cases) {
        const auto cells = row_cells(render_one(Json::parse(c.annotation), shots));
        // Must stop the test before the indexing below, because an error text splits into fewer
        // cells than a row has.
        ASSERT_EQ(cells.size(), 15u) << c.label;
        EXPECT_EQ(cells[c.cell], c.expected) << c.label;
    }
}

TEST(Render, FileLayout) {
    EXPECT_EQ(*render_breakdown_csv({}, {}, {}), kBom + kHeader15 + "\r\n");
    // The extra column depends on the set being non-empty, not on a row matching it: here there
    // are no rows at all.
    EXPECT_EQ(*render_breakdown_csv({}, {}, {"s1"}), kBom + kHeader15 + ",听写提示\r\n");

    // One dialogue text holds a comma, quotes and a line break together. The row still ends in CR
    // LF while the break inside the quoted cell stays a plain LF.
    const std::vector<Json> two = {Json{{"shot_id", "s1"}, {"dialogue", Json::parse(R"([{"speaker":"甲","text":"一,\"二\"\n三"}])")}},
                                   Json{{"shot_id", "s2"}}};
    const std::string csv = *render_breakdown_csv(two, {}, {"s2"});
    EXPECT_EQ(csv, kBom + kHeader15 + ",听写提示\r\n" +
                       "s1,00:00:00,00:00:00,,,,,,,\"甲: 一,\"\"二\"\"\n三\",,,,,,\r\n" +
                       "s2,00:00:00,00:00:00,,,,,,,,,,,,,听写可能不准\r\n");

    // The first annotation is valid in each round, yet the call returns no table: one unusable
    // shot id fails the whole render.
    for (const char* bad : {R"({"dialogue": []})", R"({"shot_id": null})", R"({"shot_id": ["s1"]})", R"("s1")"}) {
        auto r = render_breakdown_csv({Json{{"shot_id", "ok"}}, Json::parse(bad)}, {}, {});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "annotation missing shot_id") << bad;
    }
}

TEST(Render, ResolvedSpeakers) {
    WorkDir work;
    // Items without a dialogue_id get one from the shot id and their position in three digits, so
    // the eighth line of s2 is d_s2_007. In shot 5 the bare "line" still takes position 1, which
    // makes the last item d_5_002.
    std::vector<Json> annotations = Json::parse(R"([
        {"shot_id": "s2", "dialogue": [{"speaker": "a"}, {"speaker": "b"}, {"speaker": "c"}, {"speaker": "d"},
                                       {"speaker": "e"}, {"speaker": "f"}, {"speaker": "g"}, {"speaker": "h"}]},
        {"shot_id": 5, "dialogue": [{"dialogue_id": 9, "speaker": "x"}, "line", {"speaker": "y"}]}
    ])");
    const auto untouched = annotations;
    ASSERT_TRUE(load_resolved_speakers(work.path(), annotations)) << "no dialogue_resolved.json is no error";
    EXPECT_EQ(annotations, untouched);

    work.write_json("dialogue_resolved.json", Json::parse(R"([
        {"dialogue_id": "d_s2_007", "speaker_resolved": "老七", "confidence": "high"},
        {"dialogue_id": "d_s2_000", "speaker_resolved": ["list"], "confidence": null},
        {"dialogue_id": 9, "speaker_resolved": 42},
        {"dialogue_id": "d_5_002", "speaker_resolved": "第二"}
    ])"));
    ASSERT_TRUE(load_resolved_speakers(work.path(), annotations));
    EXPECT_EQ(annotations[0]["dialogue"][7], Json::parse(R"({"speaker": "老七", "_speaker_confidence": "high"})"));
    // Name and confidence are handled apart: a list cannot be a speaker, so "a" stays, but the
    // confidence is copied even though it is null.
    EXPECT_EQ(annotations[0]["dialogue"][0], Json::parse(R"({"speaker": "a", "_speaker_confidence": null})"));
    EXPECT_EQ(annotations[1]["dialogue"][0]["speaker"], "42");
    EXPECT_EQ(annotations[1]["dialogue"][2]["speaker"], "第二");

    work.write_text("dialogue_resolved.json", R"({"rows": []})");
    auto wrong = load_resolved_speakers(work.path(), annotations);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().path, work / "dialogue_resolved.json");
}

TEST(Render, GoldenBreakdownCsv) {
    WorkDir work;
    write_golden_work_folder(work);
    auto path = write_breakdown_csv(work.path());
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, work / "breakdown.csv");
    // Located from the source directory, not the current one, so the test can run from any folder.
    // The comparison is by bytes and also covers the byte-order mark and line endings.
    auto golden = core::read_file_bytes(fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-pipeline/tests/render/golden/breakdown.csv");
    ASSERT_TRUE(golden);
    EXPECT_EQ(work.read("breakdown.csv"), *golden);
}

TEST(Render, FailuresKeepTheEarlierTable) {
    WorkDir work;
    write_golden_work_folder(work);
    ASSERT_TRUE(write_breakdown_csv(work.path()));
    const std::string earlier = work.read("breakdown.csv");

    auto annotations = work.read_json("shot_annotations.json");
    // The bad row comes last, after rows that render well. The earlier table must still be
    // unchanged, so nothing may reach breakdown.csv until the whole render has succeeded.
    annotations.push_back(Json{{"shot_id", nullptr}});
    work.write_json("shot_annotations.json", annotations);
    auto missing_id = write_breakdown_csv(work.path());
    ASSERT_FALSE(missing_id);
    EXPECT_EQ(missing_id.error().display(), "annotation missing shot_id");
    EXPECT_EQ(work.read("breakdown.csv"), earlier);

    const std::pair<const char*, const char*> broken[] = {
        {"structured_data/shots.json", "{}"},
        {"dialogue_resolved.json", "[1,"},
        {"structured_data/_transcript_health.json", "nope"},
        {"structured_data/sentences.json", R"({"a": 1})"},
    };
    for (const auto& [file, text] : broken) {
        // Each round needs a fresh folder; a table left by an earlier round would defeat the check
        // that none was written.
        WorkDir other;
        write_golden_work_folder(other);
        other.write_text(file, text);
        auto r = write_breakdown_csv(other.path());
        ASSERT_FALSE(r) << file;
        EXPECT_EQ(r.error().kind, core::ErrorKind::Json) << file;
        EXPECT_EQ(r.error().path, other / file);
        EXPECT_FALSE(fs::exists(other / "breakdown.csv")) << file;
    }
    WorkDir no_shots;
    write_golden_work_folder(no_shots);
    // shots.json is required, so its absence is a not-found error, whereas a missing
    // dialogue_resolved.json is accepted.
    fs::remove(no_shots / "structured_data/shots.json");
    auto r = write_breakdown_csv(no_shots.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_EQ(r.error().path, no_shots / "structured_data/shots.json");
}

// The delivered table must open in a spreadsheet with its Chinese text intact.
TEST(Render, OpensInLibreOffice) {
    if (!on_path("libreoffice")) GTEST_SKIP() << "libreoffice is not installed";
    WorkDir work;
    write_golden_work_folder(work);
    ASSERT_TRUE(write_breakdown_csv(work.path()));
    // A private profile keeps the conversion apart from the user's settings and from an instance
    // already running, which holds the lock on the default profile.
    const std::string profile = "-env:UserInstallation=file://" + (work / "lo-profile").string();
    const std::string out_dir = (work / "converted").string();

    // Headless conversion reads CSV as Windows-1252 whatever the byte-order mark says, so the
    // import names UTF-8 (comma, double quote, UTF-8) as a user picks it in the import dialog.
    ASSERT_EQ(run_child({"libreoffice", profile, "--headless", "--infilter=CSV:44,34,76", "--convert-to", "xlsx",
                         "--outdir", out_dir,
                         (work / "breakdown.csv").string()},
                        240),
              0);
    // Exit status 0 alone does not show that LibreOffice wrote a file, so the output is checked
    // too.
    ASSERT_TRUE(fs::exists(work / "converted/breakdown.xlsx"));

    // Back to UTF-8 text (filter options: comma, double quote, UTF-8) to see what the sheet holds.
    ASSERT_EQ(run_child({"libreoffice", profile, "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76",
                         "--outdir", (work / "roundtrip").string(), (work / "converted/breakdown.xlsx").string()},
                        240),
              0);
    const std::string sheet = work.read("roundtrip/breakdown.csv");
    // The sheet was exported as CSV again, so quotes inside a cell appear doubled in the text
    // searched for.
    for (const char* text : {"镜头号", "听写提示", "李四: 你好，掌柜", "张三: 他说\"\"快走\"\"", "第一行\n第二行", "听写可能不准"})
        EXPECT_NE(sheet.find(text), std::string::npos) << text;
}
