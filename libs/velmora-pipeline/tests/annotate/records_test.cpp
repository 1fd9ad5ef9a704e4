/*
 * Covers the naming of dialogue ids and the storage of shot annotations as a JSON array on disk.
 * The storage test takes one file through its life in order: an empty list, one full annotation,
 * content of the wrong shape, then no file. Each step relies on the state the previous one left.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "velmora/core/io.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

// The index is padded to at least three digits and grows beyond that, so 1000 is not cut. The shot
// id goes in as it is, even when empty.
TEST(ShotAnnotations, DialogueIds) {
    EXPECT_EQ(annotation_dialogue_id("shot_0012", 0), "d_shot_0012_000");
    EXPECT_EQ(annotation_dialogue_id("12_v001", 7), "d_12_v001_007");
    EXPECT_EQ(annotation_dialogue_id("12", 1000), "d_12_1000");
    EXPECT_EQ(annotation_dialogue_id("", 0), "d__000");
}

TEST(ShotAnnotations, DocumentRoundTrip) {
    const velmora::testsupport::TempDir tmp;
    const auto work = tmp / "work";
    const auto path = shot_annotations_path(work);
    EXPECT_EQ(path, work / "shot_annotations.json");

    // The test never creates the work directory itself, so this first write has to succeed without
    // that.
    ASSERT_TRUE(write_shot_annotations(path, {}));
    EXPECT_EQ(*core::read_text_file(path), "[]");

    const Json annotation = Json::parse(R"({"shot_id":"1","characters":[],"_degraded":true,"_batch_index":0,
        "camera_movement":"固定","_context_repair_reason":"r","_context_repaired":true,"_context_repair_source_shot_id":"0",
        "model_extra":{"k":1}})");
    ASSERT_TRUE(write_shot_annotations(path, {annotation}));
    const std::string text = *core::read_text_file(path);
    // Internal keys sort before every lower-case key.
    const char* order[] = {"_batch_index", "_context_repair_reason", "_context_repair_source_shot_id",
                           "_context_repaired", "_degraded", "camera_movement", "characters", "model_extra", "shot_id"};
    std::size_t last = 0;
    // Searching with the quotes included keeps one key from matching inside a longer one. Strictly
    // rising offsets prove the order.
    for (const char* key : order) {
        const auto at = text.find(std::string("\"") + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    auto back = read_shot_annotations(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<Json>{annotation});

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the read. A lone object is valid JSON but not a list, and must fail.
    std::ofstream(path) << R"({"shot_id":"1"})";
    auto wrong = read_shot_annotations(path);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, core::ErrorKind::Json);
    EXPECT_NE(wrong.error().display().find("shot_annotations.json"), std::string::npos);
    std::filesystem::remove_all(work);
    EXPECT_TRUE(read_shot_annotations(path).error().is_not_found());
}
