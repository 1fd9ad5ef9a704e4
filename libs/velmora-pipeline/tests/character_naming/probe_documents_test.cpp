// Reading the person probe's face and body documents.
#include <gtest/gtest.h>

#include "velmora/pipeline/character_naming/probe_documents.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
namespace fs = std::filesystem;

// An id's text is the trimmed string, or the JSON text of a value that isn't a string: " V01 "
// gives "V01" and null gives "null".
TEST(ProbeDocuments, IdTextsAndLists) {
    const std::pair<Json, std::string> texts[] = {
        {" V01 ", "V01"}, {12, "12"}, {1.5, "1.5"}, {nullptr, "null"}, {true, "true"}, {Json::array(), "[]"}};
    for (const auto& [value, expected] : texts) EXPECT_EQ(visual_id_text(value), expected) << value.dump();
    // Entries blank after trimming drop out, while order and duplicates stay, so both "a" entries
    // survive.
    EXPECT_EQ(visual_id_list(Json::parse(R"([" a ", 7, "", "  ", "a"])")), (std::vector<std::string>{"a", "7", "a"}));
    EXPECT_TRUE(visual_id_list(Json("V01")).empty());
}

// Rows are keyed by trimmed id, and a later row replaces an earlier one with the same id. Numeric
// or blank ids and the bare "V03" are skipped, so six entries leave two keys.
TEST(ProbeDocuments, IndexKeepsLastRowAndOnlyStringIds) {
    const auto doc = Json::parse(R"({"characters": [
        {"visual_character_id": "V01", "count": 1},
        {"visual_character_id": 7},
        {"visual_character_id": "  V02  "},
        {"visual_character_id": "   "},
        "V03",
        {"visual_character_id": "V01", "count": 2}]})");
    const auto index = index_rows_by_id(doc, "characters", "visual_character_id");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("V01")["count"], 2);
    EXPECT_TRUE(index.contains("V02"));
    // The list reader accepts the number that the index refuses, so a listed "7" can have no row
    // in the index.
    EXPECT_EQ(visual_id_list(Json::array({7})), std::vector<std::string>{"7"});
    EXPECT_TRUE(index_rows_by_id(std::nullopt, "characters", "visual_character_id").empty());
    EXPECT_TRUE(index_rows_by_id(Json::parse(R"({"characters": {}})"), "characters", "visual_character_id").empty());
}

// A non-empty samples array is used even when none of its entries is an object: [1, 2] yields
// nothing and the frames are not consulted. An empty array or a non-array falls back to
// sample_frames, paired with sample_crops by position. Blank frames drop out after pairing, so
// "f2" keeps crop "b"; a missing crop becomes "".
TEST(ProbeDocuments, ClusterSamples) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"samples": [], "sample_frames": ["f1"]})", R"([{"crop": "", "frame": "f1"}])"},
        {R"({"samples": [1, 2], "sample_frames": ["f1"]})", "[]"},
        {R"({"samples": [1, {"frame": "9", "bbox": [1, 2, 3, 4]}]})", R"([{"bbox": [1, 2, 3, 4], "frame": "9"}])"},
        {R"({"sample_frames": [" 12 ", 13, null, ""], "sample_crops": ["a.jpg", " b.jpg "]})",
         R"([{"crop": "a.jpg", "frame": "12"}, {"crop": "b.jpg", "frame": "13"}, {"crop": "", "frame": "null"}])"},
        {R"({"sample_frames": "f1", "sample_crops": ["a.jpg"]})", "[]"},
        {R"({"samples": {}, "sample_frames": ["", "f2"], "sample_crops": ["a", "b"]})", R"([{"crop": "b", "frame": "f2"}])"},
    };
    for (const auto& [cluster, expected] : cases)
        EXPECT_EQ(Json(cluster_samples(Json::parse(cluster))), Json::parse(expected)) << cluster;
}

TEST(ProbeDocuments, FaceProbeLocation) {
    const testsupport::TempDir tmp;
    const auto work = tmp / "work";
    fs::create_directories(work);
    auto none = find_face_probe(work);
    ASSERT_TRUE(none);
    // Two layers: the outer result reports whether the directory could be read, the inner one
    // whether a probe was found.
    EXPECT_FALSE(*none);

    // Creating b before a shows that the choice goes by name, not by creation order. The body
    // directory lacks the face file, and "other" lacks the name prefix.
    testsupport::write_file(work / "character_probe_b" / "characters_visual.json", "{}");
    testsupport::write_file(work / "character_probe_a" / "characters_visual.json", "{}");
    testsupport::write_file(work / "character_probe_body" / "persons_visual.json", "{}");
    testsupport::write_file(work / "other" / "characters_visual.json", "{}");
    EXPECT_EQ(find_face_probe(work).value(), work / "character_probe_a" / "characters_visual.json");

    // Earlier files stay in place, so each step adds a candidate that must outrank those already
    // there: first the plain name, then the _face one.
    testsupport::write_file(work / "character_probe" / "characters_visual.json", "{}");
    EXPECT_EQ(find_face_probe(work).value(), work / "character_probe" / "characters_visual.json");

    testsupport::write_file(work / "character_probe_face" / "characters_visual.json", "{}");
    EXPECT_EQ(find_face_probe(work).value(), work / "character_probe_face" / "characters_visual.json");
    EXPECT_EQ(body_probe_path(work), work / "character_probe_body" / "persons_visual.json");

    auto missing = find_face_probe(tmp / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(missing.error().path, tmp / "absent");
}
