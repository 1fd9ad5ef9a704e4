/*
 * Checks how a character map is validated, assembled from dialogue rows and mappings, stamped with
 * a UTC time and written to disk. The assembled map goes on to the writer, which turns down a
 * document that lacks a required key. The clock is shared state, so a test that fixes it first
 * declares a ClockReset and then calls set_clock_ns before the code that reads the time.
 */
#include "velmora/pipeline/character_map/document.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

void set_clock_ns(long long ns) {
    // The lambda copies ns, so it stays valid after this call returns. Building the time point
    // without a cast compiles only where system_clock ticks in nanoseconds, as in libstdc++, and
    // the nine digit timestamp below needs that resolution.
    core::set_clock([ns] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)); });
}

// Hands set_clock an empty value on scope exit, also when an ASSERT leaves the test early, so a
// fixed time does not leak into the next test.
struct ClockReset {
    ~ClockReset() { core::set_clock({}); }
};

TEST(CharacterMapValidation, Table) {
    struct Case {
        const char* doc;
        const char* error;  // empty: valid
    };
    // A document lacking both roster and stats reports roster, the earlier key. The version must
    // be exactly the string 1.0, so the number 1.0 and a trailing space are refused. The last row
    // passes because the other keys need only be present: their types are not checked, and null
    // counts as present.
    const Case cases[] = {
        {"[]", "character_map must be a JSON object"},
        {R"("map")", "character_map must be a JSON object"},
        {"{}", "character_map missing required key: schema_version"},
        {R"({"schema_version": "1.0", "mode": "m", "mappings": []})", "character_map missing required key: roster"},
        {R"({"schema_version": "1.0", "mode": "m", "roster": [], "stats": {}})", "character_map missing required key: mappings"},
        {R"({"schema_version": 1, "mode": "m", "roster": [], "mappings": [], "stats": {}})",
         "unsupported character_map schema_version; expected 1.0"},
        {R"({"schema_version": 1.0, "mode": "m", "roster": [], "mappings": [], "stats": {}})",
         "unsupported character_map schema_version; expected 1.0"},
        {R"({"schema_version": "1.0 ", "mode": "m", "roster": [], "mappings": [], "stats": {}})",
         "unsupported character_map schema_version; expected 1.0"},
        {R"({"schema_version": "1.0", "mode": 3, "roster": "not a list", "mappings": {}, "stats": null})", ""},
    };
    for (const auto& c : cases) {
        auto st = validate_character_map(Json::parse(c.doc));
        if (*c.error == '\0') {
            EXPECT_TRUE(st) << c.doc;
        } else {
            ASSERT_FALSE(st) << c.doc;
            EXPECT_EQ(st.error().kind, core::ErrorKind::Message);
            EXPECT_EQ(st.error().display(), c.error) << c.doc;
        }
    }
}

TEST(CharacterMapDocument, AssemblesCountsAndWritesSorted) {
    ClockReset reset;
    set_clock_ns(1718000000LL * 1'000'000'000);
    BackfillInputs inputs;
    inputs.work_dir = "/work/ep1";
    inputs.characters_json_present = true;
    // Three rows count as unresolved: the marker, the marker with spaces around it, and the row
    // with no speaker; [未知] does not. The missing id and the numeric id 4 share the empty scene
    // id, which with s1 and s2 makes three scenes.
    inputs.dialogues = Json::parse(R"([
        {"scene_id": "s1", "speaker_resolved": "[待确认]"},
        {"scene_id": "s1", "speaker_resolved": "  [待确认] "},
        {"speaker_resolved": "[未知]"},
        {"scene_id": 4},
        {"scene_id": "s2", "speaker_resolved": "林晚"}])").get<std::vector<Json>>();
    // Only rows whose original_speaker equals the marker exactly enter the stats; it is not
    // trimmed here. So the 林晚 row and the marker with a trailing space add nothing. VO, CHAR, OS
    // and SYSTEM give one each, hence resolved_count 4; UNRESOLVED gives unresolved_remaining 1,
    // and the empty type lands in neither. A hallucination counts only for the boolean true, not
    // for "yes".
    const auto mappings = Json::parse(R"([
        {"original_speaker": "[待确认]", "speaker_type": "VO"},
        {"original_speaker": "[待确认]", "speaker_type": "CHAR", "roster_hallucination": true},
        {"original_speaker": "[待确认]", "speaker_type": "OS"},
        {"original_speaker": "[待确认]", "speaker_type": "UNRESOLVED", "roster_hallucination": "yes"},
        {"original_speaker": "林晚", "speaker_type": "CHAR"},
        {"original_speaker": "[待确认] ", "speaker_type": "SYSTEM"},
        {"original_speaker": "[待确认]", "speaker_type": "SYSTEM"},
        {"original_speaker": "[待确认]", "speaker_type": ""}])").get<std::vector<Json>>();
    const std::vector<Json> roster = {Json{{"canonical_name", "林晚"}}};
    const Json map = assemble_character_map(inputs, roster, mappings, "full_pipeline", 0.123456,
                                            Json{{"stage_1", 1}, {"stage_2", 2}, {"total", 3}},
                                            Json{{"estimated_cost_usd", 0.0}, {"input_tokens", 1}, {"output_tokens", 2}});
    EXPECT_EQ(map["narration_ratio"].get<double>(), 0.1235);
    EXPECT_EQ(map["source"], Json::parse(R"({"characters_json_present": true, "generated_at": "2024-06-10T06:13:20+00:00",
        "scene_count": 3, "unresolved_input_count": 3, "work_dir": "/work/ep1"})"));
    EXPECT_EQ(map["stats"], Json::parse(R"({"char_count": 1, "hallucination_count": 1, "os_count": 1, "resolved_count": 4,
        "system_count": 1, "total_unresolved_input": 3, "unresolved_remaining": 1, "vo_count": 1,
        "llm_calls": {"stage_1": 1, "stage_2": 2, "total": 3},
        "token_usage": {"estimated_cost_usd": 0.0, "input_tokens": 1, "output_tokens": 2}})"));
    EXPECT_EQ(map["mappings"].size(), mappings.size());

    testsupport::TempDir dir;
    auto path = write_character_map(dir.path(), map);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, dir / "structured_data/character_map.json");
    const std::string text = testsupport::read_file(*path);
    // Keys in byte order at the top and inside; floats stay floats.
    EXPECT_LT(text.find("\"mappings\""), text.find("\"mode\""));
    EXPECT_LT(text.find("\"mode\""), text.find("\"narration_ratio\""));
    EXPECT_LT(text.find("\"narration_ratio\""), text.find("\"roster\""));
    EXPECT_LT(text.find("\"source\""), text.find("\"stats\""));
    EXPECT_NE(text.find("\"estimated_cost_usd\": 0.0"), std::string::npos);
    EXPECT_NE(text.find("\"narration_ratio\": 0.1235"), std::string::npos);

    // The document is checked before the file is touched, so a refused write leaves the earlier
    // text byte for byte.
    Json invalid = map;
    invalid.erase("stats");
    auto refused = write_character_map(dir.path(), invalid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "character_map missing required key: stats");
    EXPECT_EQ(testsupport::read_file(*path), text);
}

TEST(CharacterMapDocument, EmptyInputsAndRounding) {
    ClockReset reset;
    set_clock_ns(0);
    BackfillInputs inputs;
    // In units of four decimals 0.00005 is one half, and it goes up to 0.0001 instead of down to
    // zero.
    const Json map = assemble_character_map(inputs, {}, {}, "vo_fast_path", 0.00005, Json::object(), Json::object());
    EXPECT_EQ(map["source"]["scene_count"], 0);
    EXPECT_EQ(map["source"]["unresolved_input_count"], 0);
    EXPECT_EQ(map["source"]["characters_json_present"], false);
    EXPECT_EQ(map["stats"]["resolved_count"], 0);
    EXPECT_EQ(map["mappings"], Json::array());
    EXPECT_EQ(map["narration_ratio"].get<double>(), 0.0001);
    EXPECT_TRUE(map["narration_ratio"].is_number_float());
    EXPECT_TRUE(validate_character_map(map));
}

TEST(CharacterMapDocument, GeneratedAtFractionDigits) {
    ClockReset reset;
    const long long base = 1718000000LL * 1'000'000'000;
    // The fraction takes the fewest groups of three digits that hold the value exactly: none for
    // 0, then three, six and nine. One extra nanosecond turns .120500 into .120500001.
    const std::pair<long long, const char*> cases[] = {
        {0, "2024-06-10T06:13:20+00:00"},
        {120'000'000, "2024-06-10T06:13:20.120+00:00"},
        {120'500'000, "2024-06-10T06:13:20.120500+00:00"},
        {120'500'001, "2024-06-10T06:13:20.120500001+00:00"},
    };
    for (auto [ns, text] : cases) {
        set_clock_ns(base + ns);
        EXPECT_EQ(utc_timestamp_now(), text);
    }
}

}  // namespace
}  // namespace velmora::pipeline
