// Character naming: the plan, the request parts, the reply and the written table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "velmora/core/io.hpp"
#include "velmora/pipeline/annotate/character_table.hpp"
#include "velmora/pipeline/character_naming/character_naming.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Turns standard base64 back into bytes, so the tests can compare the images sent with the files
// on disk. Each character adds six bits, and a byte is taken out as soon as eight are there. For
// TWFu, T (19) and W (22) give 12 bits with the value 1238; shifted right by 4 that is 77, the
// letter M, and 4 bits wait for the next character. The input must hold only characters of the
// alphabet before the padding, as find is not checked.
std::string base64_decode(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The mask removes bits of earlier bytes, which stay in the buffer above the current
            // one.
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Sets access and modification time together. Writing an entry into a folder changes the folder's
// time, so call this after the files are in place. The ASSERT ends only this helper, not the
// calling test.
void set_mtime(const fs::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Ids count from V1, so the id of a row also tells its position when batches are checked.
Json rows_json(int count) {
    Json rows = Json::array();
    for (int i = 1; i <= count; ++i)
        rows.push_back({{"visual_character_id", "V" + std::to_string(i)}, {"count", i}, {"sample_frames", {"1", "2"}}});
    return rows;
}

// Replaces image parts with a placeholder, so the order and number of parts can be compared
// without the encoded bytes.
std::vector<std::string> texts_of(const std::vector<Json>& parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.push_back(part["type"] == "text" ? part["text"].get<std::string>() : "<image>");
    return out;
}

// Gives each test its own work folder, one level below the temp folder so that files can also be
// placed outside it. Members are initialised in the order they are declared, so tmp must stay
// above work, which is built from it.
class Naming : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work);
        // canonical needs an existing folder, so the folder is created first. Plans are compared
        // with paths under root, since they report resolved paths even when they are given work.
        root = fs::canonical(work);
    }
    fs::path probe(const std::string& folder, const Json& doc) {
        // Overwrites the file from an earlier call, which lets a test reuse one folder for several
        // documents.
        testsupport::write_file(work / folder / "characters_visual.json", doc.dump());
        return work / folder;
    }
    testsupport::TempDir tmp;
    fs::path work = tmp / "work";
    fs::path root;
};

}  // namespace

TEST_F(Naming, BatchesOfTheCandidateRows) {
    probe("character_probe_face", {{"characters", rows_json(19)}});
    NamingSettings settings;
    // Without images a batch is just its summary and labels, so its size can be checked exactly.
    settings.images_per_candidate = 0;
    auto plan = build_character_naming_plan(work, settings);
    ASSERT_TRUE(plan) << plan.error().display();
    // The result has two layers: an error, and an optional that is empty when there is no probe
    // folder. Both need checking before the plan is read.
    ASSERT_TRUE(*plan);
    EXPECT_EQ((*plan)->probe_dir, root / "character_probe_face");
    EXPECT_EQ((*plan)->output, root / "character_probe_face" / "characters.json");
    EXPECT_FALSE((*plan)->prepared_table);
    ASSERT_EQ((*plan)->batches.size(), 3u);
    // 19 rows in batches of 8 give 8, 8 and 3. The batches start at V1, V9 and V17, while
    // batch_index counts from 1.
    const std::size_t sizes[] = {8, 8, 3};
    for (unsigned i = 0; i < 3; ++i) {
        const auto& batch = (*plan)->batches[i];
        EXPECT_EQ(batch.batch_index, i + 1);
        ASSERT_EQ(batch.content.size(), sizes[i] + 1);  // summary, then one label per candidate
        EXPECT_EQ(batch.content[1]["text"], "[V" + std::to_string(i * 8 + 1) + "] 代表图");
    }

    settings.max_candidates = 5;
    // A batch size of 0 could not divide the rows, so it is refused as an error and not read as no
    // limit.
    settings.candidate_batch_size = 0;
    auto zero = build_character_naming_plan(work, settings);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().display(), "candidate_batch_size must be > 0");
}

TEST_F(Naming, NothingToNameGivesThePreparedTable) {
    // Four ways to have no candidates: a limit of 0 with rows present, an empty list, a missing
    // key and a value that is not a list. None is an error; each gives a prepared table and no
    // batches, so no request is needed.
    const std::pair<Json, unsigned> cases[] = {
        {{{"characters", rows_json(2)}}, 0}, {{{"characters", Json::array()}}, 30},
        {Json::object(), 30}, {{{"characters", "V1"}}, 30}};
    for (const auto& [doc, max_candidates] : cases) {
        probe("character_probe_face", doc);
        NamingSettings settings;
        settings.max_candidates = max_candidates;
        settings.output = tmp / "out" / "characters.json";
        auto plan = build_character_naming_plan(work, settings);
        ASSERT_TRUE(plan && *plan) << doc.dump();
        EXPECT_TRUE((*plan)->batches.empty());
        ASSERT_TRUE((*plan)->prepared_table);
        auto written = write_characters_for_empty_plan(**plan);
        ASSERT_TRUE(written) << written.error().display();
        const auto table = core::read_json_checked(*written).value();
        EXPECT_EQ(table["characters"], Json::array());
        EXPECT_EQ(table["unassigned_visual_character_ids"], Json::array());
        EXPECT_EQ(table["source"]["max_candidates"], max_candidates);
        EXPECT_EQ(table["source"]["probe_dir"], (root / "character_probe_face").string());
    }
    probe("character_probe_face", {{"characters", rows_json(1)}});
    auto nonempty = build_character_naming_plan(work, {});
    ASSERT_TRUE(nonempty && *nonempty);
    // The shortcut writer accepts only plans without batches, so it cannot replace a naming run
    // that still has to happen with an empty table.
    EXPECT_EQ(write_characters_for_empty_plan(**nonempty).error().display(), "character naming plan is not empty");
}

TEST_F(Naming, ProbeFolderIsTheLatestModified) {
    auto none = build_character_naming_plan(work, {});
    ASSERT_TRUE(none);
    // Having no probe folder is a normal result, an empty optional, and not an error.
    EXPECT_FALSE(*none);

    const auto face = probe("character_probe_face", {{"characters", rows_json(1)}});
    const auto other = probe("character_probe_zz", {{"characters", rows_json(1)}});
    const auto bare = probe("character_probe", {{"characters", rows_json(1)}});
    // The two decoys get the latest time, 5000, yet must never win: character_prob falls short of
    // the prefix, and character_probe_empty has no characters_visual.json.
    testsupport::write_file(work / "character_prob" / "characters_visual.json", "{}");
    fs::create_directories(work / "character_probe_empty");
    set_mtime(work / "character_prob", 5000);
    set_mtime(work / "character_probe_empty", 5000);
    // Each folder is the newest once, so neither the name nor the listing order can explain the
    // result.
    const std::tuple<time_t, time_t, time_t, fs::path> cases[] = {
        {300, 200, 100, face}, {100, 300, 200, other}, {100, 200, 300, bare}};
    for (const auto& [t_face, t_other, t_bare, expected] : cases) {
        set_mtime(face, t_face);
        set_mtime(other, t_other);
        set_mtime(bare, t_bare);
        auto latest = find_latest_probe_dir(work);
        ASSERT_TRUE(latest && *latest);
        EXPECT_EQ(**latest, expected);
    }
    // Equal times: the one listed last wins.
    for (const auto& dir : {face, other, bare}) set_mtime(dir, 700);
    // The order of a directory listing is unspecified, so the expected winner is read from a
    // listing of the same unchanged folder and not written down.
    fs::path listed_last;
    for (const auto& entry : fs::directory_iterator(work))
        if (entry.path() == face || entry.path() == other || entry.path() == bare) listed_last = entry.path();
    EXPECT_EQ(find_latest_probe_dir(work).value().value(), listed_last);

    EXPECT_EQ(find_latest_probe_dir(tmp / "absent").error().path, tmp / "absent");
}

TEST_F(Naming, CropSlotsAndImageBytes) {
    // The length is given because the literal contains a zero byte, where the plain constructor
    // would stop. That byte also proves that images are encoded as binary data.
    const std::string jpeg_a = std::string("\xFF\xD8\xFF\xE0 face a \0 bytes", 18);
    testsupport::write_file(work / "character_probe_face" / "crops" / "a.jpg", jpeg_a);
    testsupport::write_file(work / "character_probe_face" / "crops" / "b.jpg", "b bytes");
    testsupport::write_file(tmp / ".env", "VELMORA_USER_TOKEN=secret");
    testsupport::write_file(tmp / "outside.jpg", "outside");
    // The link lies inside the probe folder but leads out of it, so checking the written path
    // alone would let it through.
    fs::create_symlink(tmp / "outside.jpg", work / "character_probe_face" / "link.jpg");
    const auto probe_dir = root / "character_probe_face";

    struct Case {
        const char* crops;
        unsigned slots;
        std::vector<std::string> sent;  // decoded image bytes, in order
    };
    // Slots are given to string entries in order: the number 5 uses none, but a missing file does,
    // so with one slot crops/b.jpg is not sent in its place. From the probe folder ../../ reaches
    // the temp folder above work, and those files are refused, as are the link and the folder
    // crops. A sample_crops value that is not a list sends nothing.
    const Case cases[] = {
        {R"(["crops/a.jpg", 5, "crops/b.jpg"])", 1, {jpeg_a}},
        {R"(["crops/a.jpg", 5, "crops/b.jpg"])", 2, {jpeg_a, "b bytes"}},
        {R"(["crops/missing.jpg", "crops/b.jpg"])", 1, {}},
        {R"(["crops/a.jpg"])", 0, {}},
        {R"([7, "crops/b.jpg"])", 1, {"b bytes"}},
        {R"(["../../.env", "crops/b.jpg"])", 2, {"b bytes"}},
        {R"(["../../outside.jpg", "link.jpg", "crops"])", 3, {}},
        {"\"crops/a.jpg\"", 3, {}},
    };
    for (const auto& c : cases) {
        const std::vector<Json> rows{{{"visual_character_id", "V01"}, {"sample_crops", Json::parse(c.crops)}}};
        auto parts = build_character_naming_request(root, probe_dir, rows, "", c.slots);
        ASSERT_TRUE(parts) << parts.error().display();
        std::vector<std::string> sent;
        // Part 0 is the summary and part 1 the label of the single candidate, so its images start
        // at index 2.
        for (std::size_t i = 2; i < parts->size(); ++i) {
            const auto& image = (*parts)[i];
            EXPECT_EQ(image["type"], "image_url");
            EXPECT_EQ(image["image_url"]["detail"], "low");
            const std::string url = image["image_url"]["url"];
            ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,")) << url;
            // 23 is the length of the data URL prefix checked just above.
            sent.push_back(base64_decode(url.substr(23)));
        }
        EXPECT_EQ(sent, c.sent) << c.crops << " slots " << c.slots;
    }
    // The absolute path of the secret is refused like the relative one.
    const std::vector<Json> absolute{{{"sample_crops", Json::array({(tmp / ".env").string()})}}};
    auto parts = build_character_naming_request(root, probe_dir, absolute, "", 1);
    ASSERT_TRUE(parts);
    EXPECT_EQ(texts_of(*parts).size(), 2u);
    EXPECT_EQ((*parts)[1]["text"], "[] 代表图");
}

TEST_F(Naming, RequestAndMergeTexts) {
    // The nine frames are cut to the first eight and the key extra is dropped. The second row
    // shows the defaults: null for count and empty lists for the others. Its numeric id stays 4 in
    // the summary, but the label, which takes only strings, shows empty brackets.
    const std::vector<Json> rows{
        {{"visual_character_id", "V01"}, {"count", 3}, {"sample_frames", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
         {"extra", true}},
        {{"visual_character_id", 4}}};
    auto parts = build_character_naming_request(root, root, rows, "0001.00s 你好", 1);
    ASSERT_TRUE(parts);
    // The summary is compared with itself here, so this line checks only the labels and the
    // absence of images; the summary text is compared below.
    EXPECT_EQ(texts_of(*parts), (std::vector<std::string>{(*parts)[0]["text"], "[V01] 代表图", "[] 代表图"}));
    const std::string expected_summary =
        "下面是视觉角色候选 JSON 和全片台词摘要。随后每个 visual_character_id 会附 1-3 张代表图。请合并同一人物并输出 "
        "characters.json：\n\n```json\n" +
        core::to_json_pretty(Json{
            {"transcript_excerpt", "0001.00s 你好"},
            {"visual_candidates",
             {{{"count", 3}, {"sample_frames", {"1", "2", "3", "4", "5", "6", "7", "8"}}, {"source_cluster_ids", Json::array()},
               {"visual_character_id", "V01"}},
              {{"count", nullptr}, {"sample_frames", Json::array()}, {"source_cluster_ids", Json::array()},
               {"visual_character_id", 4}}}}}) +
        "\n```";
    EXPECT_EQ((*parts)[0]["text"], expected_summary);
    // The expected text is built with the same JSON writer, so this pins the spacing and line
    // breaks independently of it.
    EXPECT_NE(expected_summary.find("\"count\": 3,\n"), std::string::npos);

    // The second partial is an empty array and not a table; partials are passed on in order and
    // unchanged, whatever their shape.
    const auto merge = build_character_merge_message({Json{{"characters", Json::array()}}, Json::array()});
    ASSERT_EQ(merge.size(), 1u);
    EXPECT_EQ(merge[0]["type"], "text");
    EXPECT_EQ(merge[0]["text"],
              "下面是多个视觉批次分别生成的角色表。请合并同一人物，保持 visual_character_ids 完整去重，重新输出同一 "
              "JSON 格式。不确定是否同一人时不要强行合并。\n\n```json\n{\n  \"partials\": [\n    {\n      "
              "\"characters\": []\n    },\n    []\n  ]\n}\n```");
}

TEST(NamingReply, ParsesFencedProseAndBareReplies) {
    const Json object{{"characters", {{{"name", "林夏"}}}}};
    // The JSON may sit in a fence with or without a language tag, between prose, or stand alone,
    // and an array is accepted like an object. In the last row the fence wins: reading from the
    // first brace to the last would span both objects and fail.
    const std::pair<const char*, Json> cases[] = {
        {"好的：\n```json\n{\"characters\": [{\"name\": \"林夏\"}]}\n```\n以上。", object},
        {"```\n  {\"characters\": [{\"name\": \"林夏\"}]}  ```", object},
        {"角色如下 {\"characters\": [{\"name\": \"林夏\"}]} 完毕", object},
        {"  [1, 2]  ", Json::array({1, 2})},
        {"```json {\"a\": 1} ``` 以及 {\"b\": 2}", Json::parse(R"({"a": 1})")},
    };
    for (const auto& [reply, expected] : cases) {
        auto parsed = parse_character_naming_response(reply);
        ASSERT_TRUE(parsed) << reply << ": " << parsed.error().display();
        EXPECT_EQ(*parsed, expected) << reply;
    }
    for (const char* bad : {"没有可以输出的角色。", "{ broken }", ""}) {
        auto parsed = parse_character_naming_response(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().kind, core::ErrorKind::Json);
        // The path is a fixed label that tells the reader where the error comes from; the reply is
        // passed in as text.
        EXPECT_EQ(parsed.error().path, "character_naming_response.json");
    }
}

TEST_F(Naming, TranscriptExcerpt) {
    // A missing sentences file gives an empty excerpt, so naming can go on without a transcript.
    EXPECT_EQ(build_transcript_excerpt(root, 100).value(), "");
    testsupport::write_file(work / "structured_data" / "sentences.json", R"([
        {"start": 3.5, "text": "  你好，世界  "},
        {"start": 12.3, "text": "   "},
        {"start": 12.3, "text": 5},
        {"start": 75, "text": "再见"},
        {"start": "9", "text": "x"},
        {"start": 1234567.891, "text": "long"}])");
    // Times are padded to four digits before the point and grow beyond that when needed. The start
    // given as the text "9" counts as 0, while blank and non-string texts lose their whole line.
    const std::string full = "0003.50s 你好，世界\n0075.00s 再见\n0000.00s x\n1234567.89s long";
    // The limit counts characters, not bytes. The time and the space after it take 9, so a limit
    // of 13 leaves four characters of text and 11 leaves two; a cut never splits a multi-byte
    // character.
    const std::pair<std::size_t, std::string> cuts[] = {
        {1000, full}, {13, "0003.50s 你好，世"}, {11, "0003.50s 你好"}, {0, ""}};
    for (const auto& [chars, expected] : cuts) EXPECT_EQ(build_transcript_excerpt(root, chars).value(), expected);

    // Once the file exists it must hold a list: an object or broken JSON is an error, unlike a
    // missing file.
    testsupport::write_file(work / "structured_data" / "sentences.json", R"({"text": "x"})");
    EXPECT_EQ(build_transcript_excerpt(root, 10).error().kind, core::ErrorKind::Json);
    testsupport::write_file(work / "structured_data" / "sentences.json", "[");
    EXPECT_EQ(build_transcript_excerpt(root, 10).error().path, root / "structured_data" / "sentences.json");
}

TEST_F(Naming, FinalTableWrites) {
    probe("character_probe_face", {{"characters", rows_json(1)}});
    NamingSettings settings;
    settings.output = root / "structured_data" / "characters.json";
    settings.images_per_candidate = 2;
    auto plan = build_character_naming_plan(work, settings).value().value();
    ASSERT_EQ(plan.batches.size(), 1u);

    // The driver marks a single batch's reply with its index before finalising.
    auto reply = parse_character_naming_response(
                     "```json\n{\"unassigned_visual_character_ids\": [], \"characters\": [{\"visual_character_ids\": "
                     "[\"V1\"], \"role\": \"主角\", \"name\": \"林夏\", \"confidence\": 0.85, \"character_id\": "
                     "\"CH01\", \"appearance\": \"白衣\", \"aliases\": [\"夏夏\"]}], \"source\": {\"batch_index\": 1, "
                     "\"model_note\": \"x\"}}\n```")
                     .value();
    auto path = finalize_character_naming(plan, reply);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, *settings.output);
    const std::string written = testsupport::read_file(*path);
    // Keys come out sorted, though the reply lists them in another order, and the text ends
    // without a newline. The plan's settings are merged into the reply's source, so batch_index
    // and model_note survive beside them.
    const std::string expected_start =
        "{\n  \"characters\": [\n    {\n      \"aliases\": [\n        \"夏夏\"\n      ],\n      \"appearance\": "
        "\"白衣\",\n      \"character_id\": \"CH01\",\n      \"confidence\": 0.85,\n      \"name\": \"林夏\",\n      "
        "\"role\": \"主角\",\n      \"visual_character_ids\": [\n        \"V1\"\n      ]\n    }\n  ],\n  \"source\": {\n"
        "    \"batch_index\": 1,\n    \"candidate_batch_size\": 8,\n    \"characters_visual\": \"" +
        (root / "character_probe_face" / "characters_visual.json").string() +
        "\",\n    \"images_per_candidate\": 2,\n    \"max_candidates\": 30,\n    \"model_note\": \"x\",\n    "
        "\"probe_dir\": \"" +
        (root / "character_probe_face").string() + "\"\n  },\n  \"unassigned_visual_character_ids\": []\n}";
    EXPECT_EQ(written, expected_start);

    // A reply without "characters" reads as an empty roster; a non-object keeps only "source".
    ASSERT_TRUE(finalize_character_naming(plan, Json{{"note", "none"}, {"source", "model"}}));
    auto table = read_character_table(*path).value();
    EXPECT_TRUE(character_records(table).empty());
    EXPECT_EQ(table["note"], "none");
    // The reply's source was a string, which cannot be merged into, so an object with the plan's
    // settings takes its place.
    EXPECT_EQ(table["source"]["candidate_batch_size"], 8);
    ASSERT_TRUE(finalize_character_naming(plan, Json::array({1, 2})));
    table = read_character_table(*path).value();
    EXPECT_EQ(table.size(), 1u);
    // The five entries are the batch size, the candidates file, the images per candidate, the
    // candidate limit and the probe folder.
    EXPECT_EQ(table["source"].size(), 5u);

    // A failed write leaves the earlier table in place.
    plan.output = root / "structured_data" / "characters.json" / "nested.json";
    EXPECT_FALSE(finalize_character_naming(plan, Json::object()));
    EXPECT_EQ(read_character_table(root / "structured_data" / "characters.json").value(), table);
}
