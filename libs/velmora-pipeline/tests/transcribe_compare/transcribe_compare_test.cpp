/*
 * Tests the comparison of Whisper transcripts with those of another provider, without calling one.
 * The code under test first checks the provider and model, then finds the audio chunks and their
 * stored Whisper sentences, and later turns finished results into metrics, a summary and two
 * reports, one in JSON and one in Markdown. The tests follow that path, with the candidate
 * sentences written by hand. Nothing here needs real audio: the chunk files hold a placeholder
 * word, and the report tests name chunk files that are not created.
 */
#include <gtest/gtest.h>

#include "common/transcript_test_util.hpp"
#include "velmora/pipeline/transcribe_compare/transcribe_compare.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using test_support::read_file;
using test_support::write_file;
using test_support::TempDir;

namespace {

// `VELMORA_SOURCE_DIR` has to come from the build as a string literal. The expected report is then
// found whatever folder the test is started from.
const core::fs::path kGoldenMarkdown =
    core::fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-pipeline/tests/transcribe_compare/data/transcribe_provider_compare.md";

// A work folder whose `.tmp_chunks` holds the named chunk files and Whisper transcripts.
void add_chunk(const core::fs::path& work, const std::string& name) { write_file(work / ".tmp_chunks" / name, "audio"); }
// The path comes from the code under test, so the transcript lands where the finder will look for
// that index, whatever way the chunk's own file name writes the number.
void add_transcript(const core::fs::path& work, std::uint32_t index, const std::string& json) {
    write_file(whisper_transcript_path(work, index), json);
}

std::string error_text(const core::VelmoraError& e) { return e.display(); }

std::vector<std::uint32_t> indexes(const std::vector<CompareChunk>& chunks) {
    std::vector<std::uint32_t> out;
    for (const auto& c : chunks) out.push_back(c.index);
    return out;
}

std::vector<TranscriptSentence> sentences(std::initializer_list<std::string> texts) {
    std::vector<TranscriptSentence> out;
    double t = 0;
    // Elements in braces are evaluated from left to right, so the start is read before `t` grows.
    // The sentences follow each other without a gap: 0 to 1.5, then 1.5 to 3.
    for (const auto& text : texts) out.push_back({text, t, t += 1.5});
    return out;
}

}  // namespace

// Provider names are matched with their exact case, so "OpenAI" is refused. For "gemini" the model
// name is not checked, while "openai" accepts only known names, again with exact case. The
// provider is checked first: "deepseek" with a valid OpenAI model reports the provider, not the
// model.
TEST(CompareModel, DefaultsAndChecks) {
    EXPECT_EQ(*default_compare_model("gemini"), "gemini-2.5-flash");
    EXPECT_EQ(*default_compare_model("openai"), "gpt-4o-transcribe");
    EXPECT_EQ(error_text(default_compare_model("OpenAI").error()), "unsupported transcribe compare provider: OpenAI");

    struct Case {
        const char* provider;
        const char* model;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"gemini", "anything-at-all", nullptr},
        {"openai", "whisper-1", nullptr},
        {"openai", "gpt-4o-transcribe", nullptr},
        {"openai", "gpt-4o-mini-transcribe", nullptr},
        {"openai", "gpt-4o-transcribe-diarize", nullptr},
        {"openai", "Whisper-1", "unsupported OpenAI transcription model: Whisper-1"},
        {"openai", "gemini-2.5-flash", "unsupported OpenAI transcription model: gemini-2.5-flash"},
        {"deepseek", "whisper-1", "unsupported transcribe compare provider: deepseek"},
    };
    for (const auto& c : cases) {
        const auto checked = check_compare_model(c.provider, c.model);
        if (c.error == nullptr) EXPECT_TRUE(checked) << c.provider << " " << c.model;
        else {
            ASSERT_FALSE(checked) << c.provider << " " << c.model;
            EXPECT_EQ(error_text(checked.error()), c.error);
        }
    }
}

TEST(ChunkIndex, FromFileName) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> index;
    };
    // The index may have leading zeros or one plus sign, and the whole part between "chunk_" and
    // the extension must be a number. 4294967295 is the largest 32-bit value; one more is refused
    // instead of wrapping round to 0. Only lower-case ".mp3" and ".wav" names are accepted.
    const Case cases[] = {
        {"chunk_1.mp3", 1},
        {"chunk_0007.mp3", 7},
        {"chunk_+7.mp3", 7},
        {"chunk_0012.wav", 12},
        {"chunk_4294967295.mp3", 4294967295u},
        {"chunk_4294967296.mp3", std::nullopt},
        {"chunk_.mp3", std::nullopt},
        {"chunk_+.mp3", std::nullopt},
        {"chunk_-1.mp3", std::nullopt},
        {"chunk_ 1.mp3", std::nullopt},
        {"chunk_1a.mp3", std::nullopt},
        {"chunk_1.MP3", std::nullopt},
        {"Chunk_1.mp3", std::nullopt},
        {"chunk_1.flac", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = core::fs::path("/work/.tmp_chunks") / c.name;
        const auto index = chunk_index_from_path(path);
        if (c.index) {
            ASSERT_TRUE(index) << c.name;
            EXPECT_EQ(*index, *c.index) << c.name;
        } else {
            ASSERT_FALSE(index) << c.name;
            // The message names the full path, not just the file name, so the chunk can be found
            // from the error alone.
            EXPECT_EQ(error_text(index.error()), "cannot parse chunk index: " + path.string());
        }
    }
}

// Chunks are sorted by the bytes of their names, not by number: "." sorts before "0", so the order
// is 1, 10, 2 and a limit of 2 gives chunks 1 and 10. Names with another case or extension are
// passed over without an error.
TEST(FindAudioChunks, ByteOrderAndLimit) {
    TempDir dir;
    const auto& work = dir.path();
    for (const char* name : {"chunk_1.mp3", "chunk_2.mp3", "chunk_10.mp3", "Chunk_1.mp3", "chunk_1.MP3",
                             "chunk_3.ogg", "notes.txt"})
        add_chunk(work, name);
    // Of these three entries only the first survives: its text is trimmed, the second is blank and
    // the third has no text.
    add_transcript(work, 1, R"([{"text":" 你好 ","start":0,"end":1},{"text":"  ","start":1,"end":2},{"start":3}])");
    // A start given as a string is not converted but replaced by 0, which is why 0 and not 5 is
    // expected below.
    add_transcript(work, 10, R"([{"text":"十","start":"5","end":6}])");

    const auto two = find_audio_chunks(work, 2);
    ASSERT_TRUE(two) << two.error().display();  // chunk 2 has no transcript but lies beyond the limit
    EXPECT_EQ(indexes(*two), (std::vector<std::uint32_t>{1, 10}));
    EXPECT_EQ((*two)[0].path, work / ".tmp_chunks" / "chunk_1.mp3");
    EXPECT_EQ((*two)[0].whisper, (std::vector<TranscriptSentence>{{"你好", 0, 1}}));
    EXPECT_EQ((*two)[1].whisper, (std::vector<TranscriptSentence>{{"十", 0, 6}}));

    // A limit of 0 is raised to 1, so a run always compares at least one chunk.
    const auto zero = find_audio_chunks(work, 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(indexes(*zero), (std::vector<std::uint32_t>{1}));

    // The limit now takes in chunk 2. A missing transcript fails the whole search; the chunks that
    // do have one are not returned.
    const auto all = find_audio_chunks(work, 5);
    ASSERT_FALSE(all);
    EXPECT_EQ(error_text(all.error()), "Whisper chunk transcript not found: " +
                                           (work / ".tmp_chunks" / "_transcripts" / "chunk_0002.sentences.json").string());
}

TEST(FindAudioChunks, WavChunksOfTheNativeLayer) {
    TempDir dir;
    const auto& work = dir.path();
    // The same index exists as WAV and as MP3. It must show up once, with the MP3 preferred, or
    // the chunk would be compared twice. The response file shares the prefix but has no audio
    // extension.
    for (const char* name : {"chunk_0000.wav", "chunk_0001.wav", "chunk_0001.mp3", "chunk_0000.response.json"})
        add_chunk(work, name);
    add_transcript(work, 0, R"([{"text":"零","start":0,"end":1}])");
    add_transcript(work, 1, R"([{"text":"一","start":600,"end":601}])");
    const auto chunks = find_audio_chunks(work, 10);
    ASSERT_TRUE(chunks) << chunks.error().display();
    ASSERT_EQ(chunks->size(), 2u);  // chunk 1 once, from its MP3
    EXPECT_EQ((*chunks)[0].path.filename(), "chunk_0000.wav");
    EXPECT_EQ((*chunks)[1].path.filename(), "chunk_0001.mp3");
}

TEST(FindAudioChunks, Failures) {
    {
        TempDir dir;
        const auto missing = find_audio_chunks(dir.path(), 1);
        ASSERT_FALSE(missing);
        // A missing chunk folder is an I/O error with the folder's path, unlike the case below,
        // where the folder exists but holds no usable chunk.
        EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
        EXPECT_EQ(missing.error().path, dir.path() / ".tmp_chunks");
    }
    {
        TempDir dir;
        add_chunk(dir.path(), "chunk_1.flac");
        const auto none = find_audio_chunks(dir.path(), 1);
        ASSERT_FALSE(none);
        EXPECT_EQ(error_text(none.error()), "audio chunks not found: " + (dir.path() / ".tmp_chunks").string() + "/chunk_*.mp3");
    }
    {
        TempDir dir;
        // This name has the right prefix and extension, so it counts as a chunk and its missing
        // number is an error. It also sorts before "chunk_1.mp3", so it is met within the limit.
        add_chunk(dir.path(), "chunk_.mp3");
        add_chunk(dir.path(), "chunk_1.mp3");
        const auto bad = find_audio_chunks(dir.path(), 2);
        ASSERT_FALSE(bad);
        EXPECT_EQ(error_text(bad.error()), "cannot parse chunk index: " + (dir.path() / ".tmp_chunks" / "chunk_.mp3").string());
    }
    {
        TempDir dir;
        add_chunk(dir.path(), "chunk_+7.mp3");
        // Valid JSON of the wrong shape is a JSON error as well. The index 7 read from "+7" leads
        // to the same transcript path as a plain 7 would.
        add_transcript(dir.path(), 7, R"({"text":"not a list"})");
        const auto shape = find_audio_chunks(dir.path(), 1);
        ASSERT_FALSE(shape);
        EXPECT_EQ(shape.error().kind, core::ErrorKind::Json);
        EXPECT_EQ(shape.error().path, whisper_transcript_path(dir.path(), 7));
        // Overwrites the transcript with text that doesn't parse; the kind of error stays the
        // same.
        add_transcript(dir.path(), 7, "[{]");
        EXPECT_EQ(find_audio_chunks(dir.path(), 1).error().kind, core::ErrorKind::Json);
    }
}

TEST(GarbageMarkers, Counts) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    // Case is ignored, repeats are counted one by one and different markers add up: the first text
    // has one "Thanks for Watching" and two "请订阅", which makes 3. Repeats need no gap between
    // them, and a marker cut short by one letter counts for nothing.
    const Case cases[] = {
        {"Thanks for Watching 请订阅请订阅", 3},
        {"\xEF\xBF\xBD好\xEF\xBF\xBD", 2},
        {"字幕组 YOYO", 2},
        {"thanks for watchingthanks for watching", 2},
        {"thanks for watchin", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count_garbage_markers(c.text), c.count) << c.text;
}

TEST(ChunkMetrics, SimilarityAndCounts) {
    // The common characters must keep their order but need not be adjacent. "bcba" is one such
    // sequence of length 4.
    EXPECT_EQ(lcs_length(U"abcbdab", U"bdcaba"), 4u);
    EXPECT_EQ(lcs_length(U"", U"abc"), 0u);

    struct Case {
        std::vector<TranscriptSentence> whisper, candidate;
        const char* metrics;
    };
    // Similarity is the length of the common subsequence divided by that of the longer text: "abc"
    // and "abd" share 2 of 3, which gives 0.6667. Two empty sides count as equal with 1.0, one
    // empty side gives 0.0. The length difference is candidate minus Whisper, so it is negative
    // when the candidate is shorter.
    const Case cases[] = {
        {sentences({"abc"}), sentences({"abd"}),
         R"({"candidate_chars":3,"candidate_count":1,"candidate_garbage_markers":0,"length_delta_chars":0,"similarity":0.6667,"whisper_chars":3,"whisper_count":1,"whisper_garbage_markers":0})"},
        {{}, {}, R"({"candidate_chars":0,"candidate_count":0,"candidate_garbage_markers":0,"length_delta_chars":0,"similarity":1.0,"whisper_chars":0,"whisper_count":0,"whisper_garbage_markers":0})"},
        {sentences({" 你好 ", "世界"}), {},
         R"({"candidate_chars":0,"candidate_count":0,"candidate_garbage_markers":0,"length_delta_chars":-4,"similarity":0.0,"whisper_chars":4,"whisper_count":2,"whisper_garbage_markers":0})"},
        {sentences({"Ab c"}), sentences({"ab  c", "请订阅"}),
         R"({"candidate_chars":8,"candidate_count":2,"candidate_garbage_markers":1,"length_delta_chars":4,"similarity":0.5,"whisper_chars":4,"whisper_count":1,"whisper_garbage_markers":0})"},
    };
    for (const auto& c : cases) {
        const auto metrics = compare_chunk_metrics(c.whisper, c.candidate);
        // The compact text also fixes the number format: a whole similarity has to be written as
        // 1.0, not 1.
        EXPECT_EQ(core::to_json_compact(metrics), c.metrics);
    }
}

TEST(CompareSummary, AveragesOverEveryResult) {
    // With no results there is no average to take, so the summary is an empty object rather than
    // one full of zeros.
    EXPECT_EQ(compare_summary({}), Json::object());
    const std::vector<Json> results = {
        Json::parse(R"({"error":null,"metrics":{"similarity":1.0,"whisper_garbage_markers":2,"candidate_garbage_markers":0}})"),
        Json::parse(R"({"error":"boom","metrics":{"similarity":0.0,"whisper_garbage_markers":1,"candidate_garbage_markers":3}})"),
        Json::parse(R"({"error":null,"metrics":{"similarity":0.3333,"whisper_garbage_markers":0,"candidate_garbage_markers":0}})"),
    };
    // The failed chunk stays in the average: (1.0 + 0.0 + 0.3333) / 3 = 0.4444. Its garbage
    // markers are added up as well, giving 2 + 1 + 0 and 0 + 3 + 0.
    EXPECT_EQ(core::to_json_compact(compare_summary(results)),
              R"({"avg_similarity":0.4444,"candidate_garbage_markers":3,"errored_chunks":1,"whisper_garbage_markers":3})");
}

// The renderer works on the JSON document and must cope with absent keys and wrong types. An empty
// document still gets its table head.
TEST(CompareMarkdown, EmptyAndMissingValues) {
    const auto empty = render_compare_markdown(Json::parse(
        R"({"provider":"gemini","model":"gemini-2.5-flash","chunks_compared":0,"mock":true,"results":[],"summary":{}})"));
    EXPECT_EQ(empty,
              "# Transcribe Provider Compare\n\n- provider: `gemini`\n- model: `gemini-2.5-flash`\n- chunks: `0`\n"
              "- mock: `true`\n\n## Summary\n\n```json\n{}\n```\n\n## Chunks\n\n"
              "| chunk | similarity | whisper garbage | candidate garbage | error |\n|---:|---:|---:|---:|---|\n");
    // Values of the wrong type fall back like missing ones: the index "3" is a string and becomes
    // 0, and "high" becomes 0.0000. The chunk count is read from its own key, so it says 0
    // although there is one result.
    const auto sparse = render_compare_markdown(Json::parse(R"({"results":[{"chunk_index":"3","metrics":{"similarity":"high"}}]})"));
    EXPECT_NE(sparse.find("- provider: ``\n- model: ``\n- chunks: `0`\n- mock: `false`\n"), std::string::npos);
    EXPECT_TRUE(sparse.ends_with("|---|\n| 0 | 0.0000 | 0 | 0 |  |\n"));
}

TEST(CompareReports, MatchGoldenAndReadBack) {
    TempDir dir;
    const auto work = dir.path() / "ep01_output";
    // The folder has to exist, because only then can the path with "." and ".." passed below be
    // resolved to its plain form.
    core::fs::create_directories(work);
    // The results are given in the order of the finder, 1, 10, 2, and the report keeps it. The
    // last one is a failed request: it has an error and no candidate sentences, but still gets
    // metrics.
    std::vector<ChunkCompareResult> results = {
        {1, work / ".tmp_chunks/chunk_1.mp3", sentences({"你好", "世界"}), sentences({"你好", "世界"}), std::nullopt, 1.23456},
        {10, work / ".tmp_chunks/chunk_10.mp3", sentences({"abc"}), sentences({"abd", "请订阅"}), std::nullopt, 0.5},
        {2, work / ".tmp_chunks/chunk_2.mp3", sentences({"字幕组 thanks"}), {}, "HTTP 500 | upstream", 2},
    };
    TranscribeCompareOptions options;
    options.provider = "openai";
    options.model = "gpt-4o-transcribe";
    const auto report = compare_transcription_providers(work / "." / ".." / "ep01_output", options, results);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->json_path, work / "transcribe_provider_compare.json");
    EXPECT_EQ(report->md_path, work / "transcribe_provider_compare.md");
    EXPECT_EQ(read_file(report->md_path), read_file(kGoldenMarkdown));

    const auto text = read_file(report->json_path);
    const auto doc = core::read_json_checked(report->json_path);
    ASSERT_TRUE(doc);
    // Writing the parsed document again must give the same text, which fails if keys are not
    // sorted or a float was stored as an integer.
    EXPECT_EQ(text, core::to_json_pretty(*doc));  // sorted keys, floats stay floats
    EXPECT_EQ((*doc)["work_dir"], core::fs::canonical(work).string());
    EXPECT_EQ((*doc)["chunks_compared"], 3);
    EXPECT_TRUE((*doc)["run_id"].is_null());
    EXPECT_TRUE((*doc)["run_dir"].is_null());
    EXPECT_TRUE((*doc)["diagnostics_jsonl"].is_null());
    EXPECT_EQ((*doc)["summary"], report->summary);
    EXPECT_EQ(core::to_json_compact((*doc)["results"][0]["metrics"]["similarity"]), "1.0");
    // Elapsed time is rounded to three decimals, so 1.23456 becomes 1.235. The 2 given for the
    // last chunk must still be written as 2.0.
    EXPECT_EQ((*doc)["results"][0]["elapsed_seconds"], 1.235);
    EXPECT_EQ(core::to_json_compact((*doc)["results"][2]["elapsed_seconds"]), "2.0");
    EXPECT_EQ((*doc)["results"][2]["error"], "HTTP 500 | upstream");
    EXPECT_EQ((*doc)["results"][2]["candidate_sentences"], Json::array());
    EXPECT_EQ(core::to_json_compact((*doc)["results"][1]["whisper_sentences"]), R"([{"end":1.5,"start":0.0,"text":"abc"}])");
    EXPECT_NE(text.find("\n  \"chunks_compared\": 3,\n  \"diagnostics_jsonl\": null,\n  \"mock\": false,\n"),
              std::string::npos);
}

TEST(CompareReports, RunFolderOverridesAndWriteErrors) {
    TempDir dir;
    const auto work = dir.path() / "work";
    TranscribeCompareOptions options;
    options.provider = "gemini";
    options.model = "gemini-2.5-flash";
    options.run_id = "1700000000-42";
    // Neither this folder nor the work folder exists yet. The run folder is created for the
    // reports and takes the place of the work folder as their target.
    options.run_dir = dir.path() / "model_eval_runs" / "1700000000-42";
    options.diagnostics_jsonl = *options.run_dir / "run_log.jsonl";
    options.mock = true;
    const auto report = compare_transcription_providers(work, options, {});
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->json_path, *options.run_dir / "transcribe_provider_compare.json");
    const auto doc = core::read_json_checked(report->json_path);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["work_dir"], work.string());  // not there: kept as given
    EXPECT_EQ((*doc)["run_id"], "1700000000-42");
    EXPECT_EQ((*doc)["run_dir"], options.run_dir->string());
    EXPECT_EQ((*doc)["diagnostics_jsonl"], options.diagnostics_jsonl->string());
    EXPECT_EQ((*doc)["results"], Json::array());
    EXPECT_EQ((*doc)["summary"], Json::object());
    EXPECT_NE(read_file(report->md_path).find("```json\n{}\n```\n\n## Chunks\n\n| chunk |"), std::string::npos);

    // A Markdown path under a file fails; the JSON report already written stays.
    write_file(dir.path() / "blocker", "x");
    // Explicit output paths win over the run folder. The two files are written one after the
    // other, JSON first, and are not undone as a pair, so a caller that gets an error may still
    // find a new JSON report.
    options.output_json = dir.path() / "out" / "report.json";
    options.output_md = dir.path() / "blocker" / "report.md";
    const auto failed = compare_transcription_providers(work, options, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(core::fs::is_regular_file(dir.path() / "out" / "report.json"));
}
