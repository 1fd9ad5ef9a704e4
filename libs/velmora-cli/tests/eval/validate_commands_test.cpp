// validate-annotations and validate-script run by the built engine on small work folders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/engine_fixture.hpp"
#include "velmora/core/io.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;

namespace {

// Shot n starts at n * 10 and is 10 long, so shots follow each other without a gap. For n = 2 with
// two lines: shot_0002 from 20 to 30, lines at 20 to 20.5 and 21 to 21.5. The text holds both
// numbers and is therefore unique, which keeps the recall counts exact.
Json row(int n, int lines) {
    Json dialogues = Json::array();
    for (int i = 0; i < lines; ++i)
        dialogues.push_back(Json{{"text", fmt::format("第{}镜第{}句台词", n, i + 1)}, {"start", n * 10.0 + i},
                                 {"end", n * 10.0 + i + 0.5}});
    return Json{{"shot_id", fmt::format("shot_{:04}", n)}, {"start", n * 10.0}, {"end", n * 10.0 + 10},
                {"duration", 10.0}, {"dialogues", dialogues}};
}

// Takes the text and times straight from the aligned row, so the result validates without a
// difference. Ids count from 1 within the shot, as in d_shot_0002_001. The source key is
// "dialogues", the one written is "dialogue".
Json annotation_of(const Json& r) {
    Json dialogue = Json::array();
    for (const auto& line : r["dialogues"])
        dialogue.push_back(Json{{"dialogue_id", fmt::format("d_{}_{:03}", r["shot_id"].get<std::string>(), dialogue.size() + 1)},
                                {"speaker", "甲"}, {"text", line["text"]}, {"start", line["start"]}, {"end", line["end"]}});
    return Json{{"shot_id", r["shot_id"]}, {"shot_type", "中景"}, {"scene_id", "S01"}, {"scene_location", "客厅"},
                {"characters", Json::array({"甲"})}, {"visual_description", "对话"}, {"dialogue", dialogue}};
}

// Maps each relative path to its content, with a mark for folders. Two equal snapshots mean that
// nothing was added, removed or rewritten in between; changed times go unnoticed.
std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        files[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return files;
}

class ValidateCommands : public EngineFixture {
protected:
    // Five shots of two lines each (ten lines), annotated faithfully.
    void make_folder(const fs::path& work) {
        Json rows = Json::array(), annotations = Json::array();
        for (int n = 1; n <= 5; ++n) {
            rows.push_back(row(n, 2));
            annotations.push_back(annotation_of(rows.back()));
        }
        ASSERT_TRUE(core::atomic_write_json(work / "structured_data/aligned_data.json", rows));
        ASSERT_TRUE(core::atomic_write_json(work / "shot_annotations.json", annotations));
    }
    // The script lines of every annotated line, but the `skip`th (none when negative).
    static std::string script_of(int skip) {
        std::string text = "# 剧本\n\n";
        // Counts from 0 across the shots and advances for the skipped line too. With skip = 3 the
        // second line of shot 2 is left out, and nine of ten remain.
        int k = 0;
        for (int n = 1; n <= 5; ++n)
            for (int i = 1; i <= 2; ++i)
                if (k++ != skip) text += fmt::format("甲：第{}镜第{}句台词\n", n, i);
        return text;
    }
    // Lets a test pass relative paths as a user would type them. The current folder belongs to the
    // whole test process, so it is put back before returning and later tests do not start in a
    // temporary folder.
    ChildResult in_dir(std::vector<std::string> words) {
        const fs::path before = fs::current_path();
        fs::current_path(dir.path());
        ChildResult r = run(std::move(words));
        fs::current_path(before);
        return r;
    }
    // Can use dir here because members of the base class are initialized before those of this
    // class.
    fs::path work = dir / "clip_output";
};

}  // namespace

TEST_F(ValidateCommands, AnnotationsPassFailAndBadInput) {
    make_folder(work);
    const auto before = tree_snapshot(work);
    auto r = in_dir({"validate-annotations", "clip_output"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "annotation validation: ok\n  shots: 5 -> 5 (100.00%)\n  dialogues: 10/10 recalled (100.00%)\n"
              "  missing=0 hallucinated=0 schema_errors=0\n");

    // A dropped shot and a rewritten line, in a file given relative to the current folder.
    Json annotations = core::read_json_checked(work / "shot_annotations.json").value();
    // Removes the annotation of the fifth shot, which leaves 4 of 5 shots, or 80%. The changed
    // copy is written outside the work folder, so the snapshot comparison at the end still holds.
    annotations.erase(annotations.begin() + 4);
    annotations[0]["dialogue"][0]["text"] = "完全不同的台词";
    write_file(dir / "changed.json", annotations.dump());
    r = in_dir({"validate-annotations", "clip_output", "--output", "changed.json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with("annotation validation: failed\n  shots: 5 -> 4 (80.00%)\n")) << r.out;
    EXPECT_NE(r.out.find("\n  errors: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  error_codes: "), std::string::npos) << r.out;
    // The message texts are printed before their codes. The two searches above must succeed for
    // this comparison to mean anything.
    EXPECT_LT(r.out.find("\n  errors: "), r.out.find("\n  error_codes: "));
    EXPECT_EQ(r.err, "error: annotation validation failed\n");

    // An object where the shot rows should be.
    write_file(dir / "object.json", "{\"shots\": []}");
    // --input replaces the aligned rows. An object is a read error that names the file and leaves
    // stdout empty, unlike a failed validation, which prints its result first.
    r = in_dir({"validate-annotations", "clip_output", "--input", "object.json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("object.json"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree_snapshot(work), before);
}

TEST_F(ValidateCommands, ScriptNameFollowsTheWorkFolder) {
    struct Case {
        const char* folder;  // as typed
        const char* on_disk;
        const char* script;
    };
    // The script name comes from the folder as typed: one "_output" ending is removed and a
    // trailing slash makes no difference. A folder without the ending keeps its whole name, and
    // "_output" leaves an empty stem.
    const std::vector<Case> cases{{"clip_output", "clip_output", "clip+拉片.md"},
                                  {"clip_output/", "clip_output", "clip+拉片.md"},
                                  {"clip", "clip", "clip+拉片.md"},
                                  {"_output", "_output", "+拉片.md"}};
    for (const auto& c : cases) {
        make_folder(dir / c.on_disk);
        write_file(dir / c.on_disk / c.script, script_of(-1));
        const auto r = in_dir({"validate-script", c.folder});
        EXPECT_EQ(r.code, 0) << c.folder << ": " << r.err;
        EXPECT_TRUE(r.out.starts_with("script validation: ok\n  recall: 100.00% (10/10)\n")) << c.folder << r.out;
        // The second run must fail, and its message shows which name was looked for. This proves
        // that the first run read this very file.
        fs::remove(dir / c.on_disk / c.script);
        const auto missing = in_dir({"validate-script", c.folder});
        EXPECT_EQ(missing.code, 1);
        EXPECT_NE(missing.err.find(c.script), std::string::npos) << c.folder << ": " << missing.err;
    }
}

TEST_F(ValidateCommands, ScriptRecallThresholdAndMissingLine) {
    make_folder(work);
    write_file(work / "clip+拉片.md", script_of(3));
    const auto before = tree_snapshot(work);
    // Nine of ten lines are 90%, below the default minimum of 95% but above 0.8. Lowering the
    // minimum changes the recall message only: with a line missing, the command still ends with
    // exit code 1 both times.
    for (const bool lowered : {false, true}) {
        std::vector<std::string> words{"validate-script", "clip_output"};
        if (lowered) words.insert(words.end(), {"--recall-min", "0.8"});
        const auto r = in_dir(words);
        EXPECT_EQ(r.code, 1) << lowered;
        EXPECT_NE(r.out.find("\n  recall: 90.00% (9/10)\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(lowered ? "台词召回优秀: 90.00%" : "台词召回不足: 90.00% < 阈值 95%"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "error: script validation failed\n");
    }
    // A script given relative to the current folder.
    write_file(dir / "other.md", script_of(-1));
    const auto r = in_dir({"validate-script", "clip_output", "--script", "other.md"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Three runs, two failed and one passed, must leave the work folder untouched.
    EXPECT_EQ(tree_snapshot(work), before);
}

TEST_F(ValidateCommands, ScriptAnnotationsMustBeAnArrayEvenWithoutAScript) {
    make_folder(work);
    // No script is written in this test, so two things are wrong at once. The message must name
    // the annotations and not the script, which fixes the order in which the two problems are
    // reported.
    write_file(work / "shot_annotations.json", "{\"annotations\": []}");
    const auto r = in_dir({"validate-script", "clip_output"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("shot_annotations.json"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("拉片"), std::string::npos) << r.err;
}
