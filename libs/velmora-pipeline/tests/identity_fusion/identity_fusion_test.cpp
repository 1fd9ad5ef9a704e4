// Identity fusion over hand-written character tables and probe documents.
#include <gtest/gtest.h>

#include "velmora/core/io.hpp"
#include "velmora/pipeline/identity_fusion/identity_fusion.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
namespace fs = std::filesystem;

namespace {

// A face at [10, 10, 20, 20] (centre 15, 15) and bodies that hold that centre or lie elsewhere.
using Frames = std::vector<std::string>;
using Ids = std::vector<Json>;

// The box is given by two corners, so its centre is ((10 + 20) / 2, (10 + 20) / 2) = (15, 15). The
// same frames go into both sample_frames and samples, and every face shares this one box; whether
// a body holds a face then depends only on the body's box and on shared frames.
Json face(const std::string& id, const Frames& frames) {
    Json samples = Json::array();
    for (const auto& frame : frames) samples.push_back({{"frame", frame}, {"bbox", {10, 10, 20, 20}}});
    return {{"visual_character_id", id}, {"sample_frames", frames}, {"sample_crops", {"crops/" + id + ".jpg"}},
            {"samples", samples}};
}
// With holds_face the box spans 0 to 30 and 0 to 40, around the face centre at (15, 15). Otherwise
// it starts at 100, so the body shares at most a frame with the face.
Json body(const std::string& id, const Frames& frames, bool holds_face) {
    Json samples = Json::array();
    const Json box = holds_face ? Json{0, 0, 30, 40} : Json{100, 100, 200, 200};
    for (const auto& frame : frames) samples.push_back({{"frame", frame}, {"bbox", box}});
    return {{"person_visual_id", id}, {"sample_frames", frames}, {"samples", samples}};
}
// The confidence is a Json value so that tests can pass text or out-of-range numbers. Without
// bodies the person_visual_ids key is left out entirely, which is not the same input as an empty
// list.
Json character(const std::string& id, const Json& confidence, const Ids& faces, const std::optional<Ids>& bodies = {}) {
    Json c{{"character_id", id}, {"name", "名" + id}, {"confidence", confidence}, {"visual_character_ids", faces}};
    if (bodies) c["person_visual_ids"] = *bodies;
    return c;
}

// One line per decision: "CH01 f1 face_cluster 0.95 auto_merge", linked ones with "via f1 bbox_contains_face [12]".
std::vector<std::string> summarize(const Json& decisions) {
    // The order of the decisions is kept, so comparing the summaries also checks the order in the
    // report. Scores are printed as JSON, which shows that a score is stored as a float: 1.0 and
    // not 1.
    std::vector<std::string> out;
    for (const auto& d : decisions) {
        std::string line = d["character_id"].get<std::string>() + " " + d["visual_id"].get<std::string>() + " " +
                           d["evidence_type"].get<std::string>() + " " + core::to_json_compact(d["score"]) + " " +
                           d["decision"].get<std::string>();
        // Only decisions for bodies linked through a face carry link_type, so its presence tells
        // them from faces and declared bodies.
        if (d.contains("link_type"))
            line += " via " + d["linked_visual_id"].get<std::string>() + " " + d["link_type"].get<std::string>() + " " +
                    core::to_json_compact(d["overlap_frames"]);
        out.push_back(line);
    }
    return out;
}

// Holds one work folder per test. write_world lays down the character table and the probe
// documents, run() performs the fusion and hands back the parsed report, and the tests compare
// that report or the files left on disk.
class Fusion : public ::testing::Test {
protected:
    // A null faces or bodies argument writes no probe document, but it does not delete one from an
    // earlier call; a test that reuses the folder has to clear it first. The extra "source" entry
    // lets tests check that fusion keeps table content it does not use.
    void write_world(const Json& characters, const Json& faces, const Json& bodies) {
        testsupport::write_file(work / "structured_data" / "characters.json",
                                Json{{"characters", characters}, {"source", {{"probe_dir", "x"}}}}.dump());
        if (!faces.is_null())
            testsupport::write_file(work / "character_probe_face" / "characters_visual.json",
                                    Json{{"characters", faces}}.dump());
        if (!bodies.is_null())
            testsupport::write_file(work / "character_probe_body" / "persons_visual.json", Json{{"persons", bodies}}.dump());
    }
    // The report is read back from the path that fusion returns, so an output path set in the
    // options works here too. A failed run is recorded as a test failure and yields a null value.
    Json run(IdentityFusionOptions options = {}) {
        auto path = run_identity_fusion(work, options);
        EXPECT_TRUE(path) << path.error().display();
        return path ? core::read_json_checked(*path).value() : Json();
    }
    // Must stay declared before work, whose initialiser uses it; members are initialised in the
    // order of declaration.
    testsupport::TempDir tmp;
    // Only the path is set here. The folder appears when a test writes into it or creates it, so a
    // test can also start without one.
    fs::path work = tmp / "work";
};

}  // namespace

// Numbers are clamped to 0 to 1 and rounded to three decimals: 1.7 becomes 1, -0.2 becomes 0,
// 0.8996 becomes 0.9 and 0.12345 becomes 0.123. Text counts as 0 even when it reads as a number.
TEST(FusionScore, ConfidenceClampAndRound) {
    const std::pair<Json, double> cases[] = {{0.95, 0.95}, {1.7, 1.0}, {-0.2, 0.0}, {"0.9", 0.0},
                                             {0.8996, 0.9}, {nullptr, 0.0}, {1, 1.0}, {0.12345, 0.123}};
    for (const auto& [value, expected] : cases)
        EXPECT_DOUBLE_EQ(confidence_score({{"confidence", value}}), expected) << value.dump();
    EXPECT_DOUBLE_EQ(confidence_score(Json::object()), 0.0);
    // A value that is not an object at all also scores 0 and raises no error.
    EXPECT_DOUBLE_EQ(confidence_score(Json("CH01")), 0.0);
}

// Each row gives a small table with probes and the decisions expected from it. Face decisions come
// first, in table order, followed by the bodies linked through a face. A body links by containment
// when its box holds a face's centre in a shared frame, and otherwise by merely sharing a frame.
// Among containment links the higher score wins, then the smaller character id. A body that only
// shares frames with faces of two characters is left unmatched.
TEST_F(Fusion, WorkedCases) {
    struct Case {
        const char* name;
        Ids characters, faces, bodies;  // an empty probe list writes no document
        std::vector<std::string> decisions;
        // Probe bodies that ended up with no character, either because the link was ambiguous or
        // because no listed face matched.
        std::vector<std::string> unmatched_bodies;
    };
    // The face most rows use: f1, seen in frame 12 only.
    const Json f12 = face("f1", {"12"});
    // A containment link scores the character's confidence up to 0.95, so 0.97 gives 0.95 for the
    // body while the face keeps 0.97. An overlap link is capped at 0.55: confidence 0.9 gives
    // 0.55, but 0.5 stays 0.5 and is rejected. A body the table declares itself stays
    // candidate_only even at 1.0 and is not linked to another character; p9, declared but absent
    // from the probe, yields no decision. A box corner exactly on the face centre (15, 15) counts
    // as containing it. Frames sort as text, so "10" comes before "9".
    const Case cases[] = {
        {"containment", {character("CH01", 0.95, {"f1"})}, {f12}, {body("p1", {"12"}, true)},
         {"CH01 f1 face_cluster 0.95 auto_merge", "CH01 p1 face_linked_body_cluster 0.95 auto_merge via f1 bbox_contains_face [\"12\"]"},
         {}},
        {"containment 0.8", {character("CH01", 0.8, {"f1"})}, {f12}, {body("p1", {"12"}, true)},
         {"CH01 f1 face_cluster 0.8 candidate_only",
          "CH01 p1 face_linked_body_cluster 0.8 candidate_only via f1 bbox_contains_face [\"12\"]"},
         {}},
        {"containment caps at 0.95", {character("CH01", 0.97, {"f1"})}, {f12}, {body("p1", {"12"}, true)},
         {"CH01 f1 face_cluster 0.97 auto_merge", "CH01 p1 face_linked_body_cluster 0.95 auto_merge via f1 bbox_contains_face [\"12\"]"},
         {}},
        {"overlap", {character("CH01", 0.9, {"f1"})}, {f12}, {body("p1", {"12"}, false)},
         {"CH01 f1 face_cluster 0.9 auto_merge", "CH01 p1 face_linked_body_cluster 0.55 candidate_only via f1 frame_overlap [\"12\"]"},
         {}},
        {"overlap 0.5", {character("CH01", 0.5, {"f1"})}, {f12}, {body("p1", {"12"}, false)},
         {"CH01 f1 face_cluster 0.5 reject", "CH01 p1 face_linked_body_cluster 0.5 reject via f1 frame_overlap [\"12\"]"},
         {}},
        {"two characters by overlap", {character("CH01", 0.9, {"f1"}), character("CH02", 0.9, {"f2"})},
         {f12, face("f2", {"12"})}, {body("p2", {"12"}, false)},
         {"CH01 f1 face_cluster 0.9 auto_merge", "CH02 f2 face_cluster 0.9 auto_merge"}, {"p2"}},
        {"containment beats overlap", {character("CH01", 0.6, {"f1"}), character("CH02", 0.99, {"f2"})},
         {f12, face("f2", {"13"})},
         {{{"person_visual_id", "p3"},
           {"samples", {{{"frame", "12"}, {"bbox", {0, 0, 30, 40}}}, {{"frame", "13"}, {"bbox", {100, 100, 120, 120}}}}}}},
         {"CH01 f1 face_cluster 0.6 candidate_only", "CH02 f2 face_cluster 0.99 auto_merge",
          "CH01 p3 face_linked_body_cluster 0.6 candidate_only via f1 bbox_contains_face [\"12\"]"},
         {}},
        {"higher score wins", {character("CH01", 0.8, {"f1"}), character("CH02", 0.9, {"f2"})},
         {f12, face("f2", {"12"})}, {body("p4", {"12"}, true)},
         {"CH01 f1 face_cluster 0.8 candidate_only", "CH02 f2 face_cluster 0.9 auto_merge",
          "CH02 p4 face_linked_body_cluster 0.9 auto_merge via f2 bbox_contains_face [\"12\"]"},
         {}},
        {"equal scores: smaller character id", {character("CH02", 0.9, {"f2"}), character("CH01", 0.9, {"f1"})},
         {f12, face("f2", {"12"})}, {body("p4", {"12"}, true)},
         {"CH02 f2 face_cluster 0.9 auto_merge", "CH01 f1 face_cluster 0.9 auto_merge",
          "CH01 p4 face_linked_body_cluster 0.9 auto_merge via f1 bbox_contains_face [\"12\"]"},
         {}},
        {"declared bodies are never linked", {character("CH01", 1, {"f1"}), character("CH02", 1, {}, Ids{"p1", "p9"})},
         {f12}, {body("p1", {"12"}, true)},
         {"CH01 f1 face_cluster 1.0 auto_merge", "CH02 p1 body_cluster 1.0 candidate_only"}, {}},
        {"containment face wins the link", {character("CH01", 0.95, {"f2", "f1"})}, {f12, face("f2", {"12"})},
         {{{"person_visual_id", "p5"},
           {"samples", {{{"frame", "12"}, {"bbox", {14, 14, 16, 16}}}, {{"frame", "12"}, {"bbox", {0, 0, 15, 15}}}}}}},
         {"CH01 f2 face_cluster 0.95 auto_merge", "CH01 f1 face_cluster 0.95 auto_merge",
          "CH01 p5 face_linked_body_cluster 0.95 auto_merge via f1 bbox_contains_face [\"12\"]"},
         {}},
        {"overlap faces: smaller id", {character("CH01", 0.95, {"f2", "f1"})}, {f12, face("f2", {"12"})},
         {body("p5", {"12"}, false)},
         {"CH01 f2 face_cluster 0.95 auto_merge", "CH01 f1 face_cluster 0.95 auto_merge",
          "CH01 p5 face_linked_body_cluster 0.55 candidate_only via f1 frame_overlap [\"12\"]"},
         {}},
        {"edge centre counts as inside", {character("CH01", 0.95, {"f1"})}, {f12},
         {{{"person_visual_id", "p1"}, {"samples", {{{"frame", "12"}, {"bbox", {15, 15, 30, 30}}}}}}},
         {"CH01 f1 face_cluster 0.95 auto_merge", "CH01 p1 face_linked_body_cluster 0.95 auto_merge via f1 bbox_contains_face [\"12\"]"},
         {}},
        {"confidences", {character("A", 1.7, {"f1"}), character("B", -0.2, {"f1"}), character("C", "0.9", {"f1"}),
                         character("D", 0.8996, {"f1"})},
         {f12}, {},
         {"A f1 face_cluster 1.0 auto_merge", "B f1 face_cluster 0.0 reject", "C f1 face_cluster 0.0 reject",
          "D f1 face_cluster 0.9 auto_merge"},
         {}},
        {"frames in byte order", {character("CH01", 0.9, {"f1"})}, {face("f1", {"9", "10"})}, {body("p1", {"10", "9"}, false)},
         {"CH01 f1 face_cluster 0.9 auto_merge", "CH01 p1 face_linked_body_cluster 0.55 candidate_only via f1 frame_overlap [\"10\",\"9\"]"},
         {}},
        {"unknown face ids give nothing", {character("CH01", 0.9, {"f7", 12})}, {f12}, {body("p1", {"12"}, true)}, {},
         {"p1"}},
        {"no probes", {character("CH01", 0.9, {"f1"})}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a row that has no probe would pick up the probe file of an earlier row.
        fs::remove_all(work);
        // An empty list becomes a null value here, so write_world leaves the document out instead
        // of writing an empty one.
        write_world(c.characters, c.faces.empty() ? Json() : Json(c.faces), c.bodies.empty() ? Json() : Json(c.bodies));
        const Json report = run();
        EXPECT_EQ(summarize(report["decisions"]), c.decisions);
        EXPECT_EQ(report["unmatched_body_person_visual_ids"], Json(c.unmatched_bodies));
    }
}

// Pins the fields around the decisions with a face probe present and the body probe absent: the
// absent one is reported as false, and as null in the source paths.
TEST_F(Fusion, ReportFields) {
    write_world(Json::array({character("CH01", 0.95, {"f1"})}),
                Json::array({face("f1", {"12"}), face("f3", {"1"}), face(" f0 ", {"2"})}), nullptr);
    const Json report = run();
    // The report stores the resolved work folder, so the expected paths start from the canonical
    // form. canonical needs the folder to exist, which write_world has seen to.
    const auto root = fs::canonical(work);
    EXPECT_EQ(report["version"], "identity_fusion_report_v1");
    EXPECT_EQ(report["work_dir"], root.string());
    EXPECT_EQ(report["face_probe_present"], true);
    EXPECT_EQ(report["body_probe_present"], false);
    EXPECT_EQ(report["characters_json_present"], true);
    EXPECT_EQ(report["source"], (Json{{"characters_json", (root / "structured_data" / "characters.json").string()},
                                      {"face_probe", (root / "character_probe_face" / "characters_visual.json").string()},
                                      {"body_probe", nullptr}}));
    // The id " f0 " is trimmed, and the list is sorted: f0 comes first although f3 was written
    // before it. f1 is missing because CH01 uses it.
    EXPECT_EQ(report["unmatched_face_visual_character_ids"], Json::array({"f0", "f3"}));
    const Json& decision = report["decisions"][0];
    // The whole record is compared, so a field added to face decisions, or dropped from them,
    // fails here.
    EXPECT_EQ(decision, (Json{{"character_id", "CH01"}, {"name", "名CH01"}, {"visual_id", "f1"},
                              {"evidence_type", "face_cluster"}, {"score", 0.95}, {"has_face_evidence", true},
                              {"body_only", false}, {"decision", "auto_merge"}, {"sample_frames", Json::array({"12"})},
                              {"sample_crops", Json::array({"crops/f1.jpg"})}, {"reason", "face-supported visual id from characters.json"}}));
    // With no output option the report goes to its default place inside structured_data.
    EXPECT_TRUE(fs::exists(work / "structured_data" / "identity_candidates_report.json"));
}

// Goes through the inputs in turn: no work folder, then a folder without a character table, then a
// valid table beside a truncated probe. Each step supplies what the one before lacked, so the
// order cannot be changed.
TEST_F(Fusion, Failures) {
    auto missing_dir = run_identity_fusion(tmp / "absent", {});
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().path, tmp / "absent");

    // The folder must exist from here on, both to get past the first failure and because canonical
    // throws for a path that does not exist.
    fs::create_directories(work);
    auto no_table = run_identity_fusion(work, {});
    ASSERT_FALSE(no_table);
    EXPECT_EQ(no_table.error().display(),
              "characters.json not found: " + (fs::canonical(work) / "structured_data" / "characters.json").string());

    write_world(Json::array(), nullptr, nullptr);
    // Unlike an absent probe, which is allowed, a probe that exists but cannot be parsed stops the
    // run.
    testsupport::write_file(work / "character_probe_body" / "persons_visual.json", "{\"persons\": [");
    auto broken = run_identity_fusion(work, {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(broken.error().path, fs::canonical(work) / "character_probe_body" / "persons_visual.json");
    // The failure has to come before any output, so no partial report is left.
    EXPECT_FALSE(fs::exists(work / "structured_data" / "identity_candidates_report.json"));
}

// Follows the character table through three runs: report only, first apply, and a second apply
// after an edit. The backup has to hold the table as it was before the first apply, whatever
// happens later.
TEST_F(Fusion, ApplyWritesEvidenceAndTheBackupOnce) {
    const fs::path table_path = work / "structured_data" / "characters.json";
    const fs::path backup = work / "structured_data" / "characters.identity_fusion.backup.json";
    // The four entries cover different outcomes: CH01 gets a face and a linked body, the string is
    // not an object, CH02 is rejected at 0.3, and CH03 has no visual ids and so no decisions.
    write_world(Json::array({character("CH01", 0.95, {"f1"}), "not a character", character("CH02", 0.3, {"f2"}),
                             character("CH03", 0.9, {})}),
                Json::array({face("f1", {"12"}), face("f2", {"40"})}), Json::array({body("p1", {"12"}, true)}));
    // Taken before any run; the backup and the untouched parts of the table are compared with it
    // further down.
    const Json before = core::read_json_checked(table_path).value();

    // Without apply (and with a report path elsewhere) nothing reaches structured_data.
    const fs::path out = tmp / "reports" / "report.json";
    run({.output = out, .apply = false});
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(work / "structured_data" / "identity_candidates_report.json"));
    EXPECT_EQ(core::read_json_checked(table_path).value(), before);

    run({.output = out, .apply = true});
    EXPECT_EQ(core::read_json_checked(backup).value(), before);
    // The backup is the parsed table written out in pretty form, not a byte copy: write_world
    // stored the table in compact form.
    EXPECT_EQ(testsupport::read_file(backup), core::to_json_pretty(before));
    const Json table = core::read_json_checked(table_path).value();
    EXPECT_EQ(table["source"], before["source"]);
    ASSERT_EQ(table["characters"].size(), 4u);
    const Json& ch01 = table["characters"][0];
    // The face scores 0.95, and so does the body linked to it, so both ids end up in the
    // auto-merge list.
    EXPECT_EQ(ch01["merge_policy"], (Json{{"source", "identity_fusion_report_v1"},
                                          {"auto_merge_visual_ids", {"f1", "p1"}},
                                          {"candidate_only_visual_ids", Json::array()},
                                          {"body_only_auto_merge", false}}));
    ASSERT_EQ(ch01["visual_evidence"].size(), 2u);
    EXPECT_EQ(ch01["visual_evidence"][0], (Json{{"visual_id", "f1"}, {"evidence_type", "face_cluster"}, {"score", 0.95},
                                                {"decision", "auto_merge"}, {"sample_frames", Json::array({"12"})},
                                                {"sample_crops", Json::array({"crops/f1.jpg"})}}));
    EXPECT_EQ(ch01["visual_evidence"][1]["evidence_type"], "face_linked_body_cluster");
    // Applying adds evidence and a policy but leaves the declared ids alone: the linked body p1 is
    // not added to the character as a person_visual_ids entry.
    EXPECT_EQ(ch01["visual_character_ids"], Json::array({"f1"}));
    EXPECT_FALSE(ch01.contains("person_visual_ids"));
    // An entry that is not an object is replaced by an empty one, which keeps the positions of the
    // entries after it.
    EXPECT_EQ(table["characters"][1], Json::object());
    // A rejected id appears in neither merge list, yet its evidence entry is kept with the
    // decision "reject".
    EXPECT_EQ(table["characters"][2]["merge_policy"]["auto_merge_visual_ids"], Json::array());
    EXPECT_EQ(table["characters"][2]["merge_policy"]["candidate_only_visual_ids"], Json::array());
    EXPECT_EQ(table["characters"][2]["visual_evidence"][0]["decision"], "reject");
    // A character without any decision is left exactly as it was, with no empty policy or evidence
    // added.
    EXPECT_EQ(table["characters"][3], before["characters"][3]);

    // A second apply keeps the first backup and replaces the evidence.
    Json changed = table;
    // At 0.7 both the face and its linked body (the lower of 0.7 and 0.95) drop to candidate_only.
    // The edit is made on the applied table, so old evidence and an old policy are there to be
    // replaced.
    changed["characters"][0]["confidence"] = 0.7;
    testsupport::write_file(table_path, changed.dump());
    run({.output = std::nullopt, .apply = true});
    // The second apply finds a backup and must not overwrite it; otherwise the table from before
    // the first apply would be lost.
    EXPECT_EQ(core::read_json_checked(backup).value(), before);
    const Json again = core::read_json_checked(table_path).value();
    EXPECT_EQ(again["characters"][0]["merge_policy"]["candidate_only_visual_ids"], Json::array({"f1", "p1"}));
    // Still two entries, where appending to the old evidence would have given four.
    EXPECT_EQ(again["characters"][0]["visual_evidence"].size(), 2u);
}

// Calls the apply step directly, with a hand-made report and tables of odd shapes, which a full
// run over probe files would not produce.
TEST(FusionApply, TableShapes) {
    const testsupport::TempDir tmp;
    const fs::path path = tmp / "structured_data" / "characters.json";
    // Both decisions are malformed. The empty character id matches no one. The numeric visual id
    // still yields an evidence entry for CH01, but with an empty id, and it is kept out of the
    // merge lists although its decision is auto_merge.
    const Json report{{"decisions", {{{"character_id", ""}, {"visual_id", "f1"}, {"decision", "auto_merge"}},
                                     {{"character_id", "CH01"}, {"visual_id", 5}, {"decision", "auto_merge"}}}}};
    // A table without a character list gains an empty one and keeps its other keys, while a table
    // that is an array is replaced by an object. In the last row the string entry becomes an empty
    // object, and the fields missing from the decision are filled in as empty text, 0 or empty
    // lists.
    const std::pair<Json, Json> cases[] = {
        {Json{{"source", {{"a", 1}}}}, Json{{"source", {{"a", 1}}}, {"characters", Json::array()}}},
        {Json::array({1}), Json{{"characters", Json::array()}}},
        {Json{{"characters", {"x", {{"character_id", "CH01"}}}}},
         Json{{"characters",
               {Json::object(),
                {{"character_id", "CH01"},
                 {"visual_evidence",
                  {{{"visual_id", ""}, {"evidence_type", ""}, {"score", 0}, {"decision", "auto_merge"},
                    {"sample_frames", Json::array()}, {"sample_crops", Json::array()}}}},
                 {"merge_policy",
                  {{"source", "identity_fusion_report_v1"}, {"auto_merge_visual_ids", Json::array()},
                   {"candidate_only_visual_ids", Json::array()}, {"body_only_auto_merge", false}}}}}}}},
    };
    for (const auto& [table, expected] : cases) {
        // Removes the table and the backup of the previous row, so each row is a first apply.
        fs::remove_all(tmp / "structured_data");
        ASSERT_TRUE(apply_identity_fusion(table, report, path));
        EXPECT_EQ(core::read_json_checked(path).value(), expected) << table.dump();
    }
    // The backup cannot be written (a file stands where its folder should be): an error.
    testsupport::write_file(tmp / "blocker", "");
    EXPECT_FALSE(apply_identity_fusion(Json::object(), report, tmp / "blocker" / "characters.json"));
}
