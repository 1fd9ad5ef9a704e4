/*
 * Checks the file handling around dialogue_resolved.json: loading, writing, backing up and
 * restoring the rows, plus the comparison of protected fields and the reading of a map's roster.
 * Backup and restore share the folder dialogue_resolved_backups. File names there are made from
 * the clock's seconds, and the newest backup is chosen by name, not by file time. A restore first
 * saves the current rows under a pre_restore_ name, which the search for the newest backup passes
 * over.
 */
#include "velmora/pipeline/character_map/dialogue_rows.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/common/stage_io.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Holding the clock at one second makes repeated backups want the same name, which forces the
// numbering. The destructor removes the setting for later tests.
struct RowsClock {
    explicit RowsClock(long long secs) {
        core::set_clock([secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); });
    }
    ~RowsClock() { core::set_clock({}); }
};

// Backups and restored files are compared with this text byte for byte, so its layout and the lack
// of a final newline count.
const std::string kRows = R"([
  {
    "dialogue_id": "d_S1_000",
    "shot_id": "S1",
    "speaker_resolved": "[待确认]"
  }
])";

TEST(DialogueRowsBackup, TwoBackupsInOneSecondGetCounterAndSecondIsNewest) {
    testsupport::TempDir dir;
    write_file(dir / "dialogue_resolved.json", kRows);
    RowsClock clock(1718000000);
    auto first = backup_dialogue_resolved(dir.path());
    auto second = backup_dialogue_resolved(dir.path());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "dialogue_resolved_1718000000.json");
    EXPECT_EQ(second->filename(), "dialogue_resolved_1718000000_01.json");
    EXPECT_EQ(read_file(*second), kRows);
    auto latest = latest_dialogue_resolved_backup(dir.path());
    ASSERT_TRUE(latest);
    // Names are ordered by bytes. After the shared digits, '_' (0x5F) sorts above '.' (0x2E), so
    // the numbered copy ranks as newer than the plain one.
    EXPECT_EQ(*latest, *second);
}

TEST(DialogueRowsBackup, NameTakenMeanwhileIsNeverOverwritten) {
    testsupport::TempDir dir;
    write_file(dir / "dialogue_resolved.json", kRows);
    // Another run created both names in the same second.
    write_file(dir / "dialogue_resolved_backups/dialogue_resolved_1718000000.json", "other");
    write_file(dir / "dialogue_resolved_backups/dialogue_resolved_1718000000_01.json", "other");
    RowsClock clock(1718000000);
    auto made = backup_dialogue_resolved(dir.path());
    ASSERT_TRUE(made);
    // The plain name and _01 are both taken, so the counter has to move on to _02.
    EXPECT_EQ(made->filename(), "dialogue_resolved_1718000000_02.json");
    EXPECT_EQ(read_file(dir / "dialogue_resolved_backups/dialogue_resolved_1718000000.json"), "other");
}

TEST(DialogueRowsBackup, MissingDocumentAndBlockedFolder) {
    testsupport::TempDir dir;
    auto missing = backup_dialogue_resolved(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "dialogue_resolved.json not found: " + (dir / "dialogue_resolved.json").string());

    write_file(dir / "dialogue_resolved.json", kRows);
    // A regular file occupies the folder's name, so the folder cannot be created. The error then
    // carries the folder's path, not the document's.
    write_file(dir / "dialogue_resolved_backups", "a file where the folder belongs");
    auto blocked = backup_dialogue_resolved(dir.path());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(blocked.error().path, dir / "dialogue_resolved_backups");
}

TEST(DialogueRowsBackup, NewestBackupRule) {
    testsupport::TempDir dir;
    // A missing folder is an Io error; an existing folder without backups gets its own message,
    // checked at the end.
    auto none = latest_dialogue_resolved_backup(dir.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, core::ErrorKind::Io);

    const fs::path folder = dir / "dialogue_resolved_backups";
    // By its first letter this name sorts after the others and would win if the prefix were not
    // checked.
    write_file(folder / "pre_restore_1718000009.json", "[]");
    write_file(folder / "dialogue_resolved_", "[]");  // 18 bytes: qualifies, sorts first
    auto only_short = latest_dialogue_resolved_backup(dir.path());
    ASSERT_TRUE(only_short);
    EXPECT_EQ(only_short->filename(), "dialogue_resolved_");

    write_file(folder / "dialogue_resolved_1718000000.json", "[]");
    // _99 beats _100 because '9' is greater than '1' at the first byte that differs, even though
    // _100 was written later. Byte order and counter order agree only while the counters have the
    // same width.
    write_file(folder / "dialogue_resolved_1718000000_99.json", "[]");
    write_file(folder / "dialogue_resolved_1718000000_100.json", "[]");
    auto latest = latest_dialogue_resolved_backup(dir.path());
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->filename(), "dialogue_resolved_1718000000_99.json");  // plain byte order

    // The prefix alone qualifies a file, whatever its extension, and 'n' sorts after the digits.
    // RefusesSourceThatIsNoRowsDocument relies on the same order to make a text file the newest.
    write_file(folder / "dialogue_resolved_notes.txt", "notes");
    latest = latest_dialogue_resolved_backup(dir.path());
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->filename(), "dialogue_resolved_notes.txt");

    testsupport::TempDir empty;
    fs::create_directories(empty / "dialogue_resolved_backups");
    auto nothing = latest_dialogue_resolved_backup(empty.path());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().display(),
              "no dialogue_resolved backup found: " + (empty / "dialogue_resolved_backups").string());
}

TEST(DialogueRowsRestore, RoundTripKeepsPreRestoreCopy) {
    testsupport::TempDir dir;
    write_file(dir / "dialogue_resolved.json", kRows);
    RowsClock clock(1718000000);
    auto backup = backup_dialogue_resolved(dir.path());
    ASSERT_TRUE(backup);
    const std::string edited = R"([{"dialogue_id": "d_S1_000", "speaker_resolved": "林晚"}])";
    write_file(dir / "dialogue_resolved.json", edited);

    auto restored = restore_dialogue_resolved(dir.path(), std::nullopt);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, *backup);
    EXPECT_EQ(read_file(dir / "dialogue_resolved.json"), kRows);
    EXPECT_EQ(read_file(dir / "dialogue_resolved_backups/pre_restore_1718000000.json"), edited);
    // The saved copy never becomes the newest backup.
    EXPECT_EQ(*latest_dialogue_resolved_backup(dir.path()), *backup);

    // Restoring the pre-restore copy undoes the restore; a second copy in the same second is numbered.
    auto undo = restore_dialogue_resolved(dir.path(), dir / "dialogue_resolved_backups/pre_restore_1718000000.json");
    ASSERT_TRUE(undo);
    // The edited text is a single line and comes back as one, so restore keeps the bytes and does
    // not write the rows out again in the pretty layout.
    EXPECT_EQ(read_file(dir / "dialogue_resolved.json"), edited);
    EXPECT_EQ(read_file(dir / "dialogue_resolved_backups/pre_restore_1718000000_01.json"), kRows);
}

TEST(DialogueRowsRestore, RefusesSourceThatIsNoRowsDocument) {
    testsupport::TempDir dir;
    write_file(dir / "dialogue_resolved.json", kRows);
    const fs::path folder = dir / "dialogue_resolved_backups";
    write_file(folder / "dialogue_resolved_1718000000.json", "[]");
    write_file(folder / "dialogue_resolved_notes.txt", "remember to check shot 3");
    write_file(folder / "object.json", R"({"rows": []})");

    auto from_notes = restore_dialogue_resolved(dir.path(), std::nullopt);  // the newest name is the notes
    // When the newest name does not parse, restore stops and reports that file. It does not go on
    // to the older backup, which does hold an array.
    ASSERT_FALSE(from_notes);
    EXPECT_EQ(from_notes.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(from_notes.error().path, folder / "dialogue_resolved_notes.txt");

    // Valid JSON is not enough: the top level has to be an array, and here it is an object.
    auto from_object = restore_dialogue_resolved(dir.path(), folder / "object.json");
    ASSERT_FALSE(from_object);
    EXPECT_EQ(from_object.error().path, folder / "object.json");

    auto from_missing = restore_dialogue_resolved(dir.path(), folder / "gone.json");
    ASSERT_FALSE(from_missing);
    EXPECT_TRUE(from_missing.error().is_not_found());

    // After three refusals the rows are unchanged and no pre_restore_ copy exists, so a source has
    // to be checked before the first write.
    EXPECT_EQ(read_file(dir / "dialogue_resolved.json"), kRows);
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with("pre_restore_")) << entry.path();
}

TEST(DialogueRowsRestore, WithoutCurrentFileMakesNoPreRestoreCopy) {
    testsupport::TempDir dir;
    write_file(dir / "dialogue_resolved_backups/dialogue_resolved_1718000000.json", kRows);
    auto restored = restore_dialogue_resolved(dir.path(), std::nullopt);
    ASSERT_TRUE(restored);
    EXPECT_EQ(read_file(dir / "dialogue_resolved.json"), kRows);
    // Counts the entries in the folder. Only the backup is there, so a missing current file
    // neither fails the restore nor leaves an empty copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dialogue_resolved_backups"), fs::directory_iterator()), 1);
}

TEST(DialogueRowsFiles, LoadWriteKeepsKeyOrder) {
    testsupport::TempDir dir;
    // The keys are out of alphabetical order, so a JSON type that sorts its keys would fail the
    // comparison below.
    write_file(dir / "dialogue_resolved.json", R"([{"shot_id": "S1", "dialogue_id": "a", "zeta": 1, "alpha": 2}])");
    auto rows = load_dialogue_resolved(dir.path());
    ASSERT_TRUE(rows);
    (*rows)[0]["speaker_resolved"] = "林晚";
    auto written = write_dialogue_resolved(dir.path(), *rows);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, dir / "dialogue_resolved.json");
    // One-line input is written back with two-space indents, the new key last, the name unescaped
    // and no final newline.
    EXPECT_EQ(read_file(*written), R"([
  {
    "shot_id": "S1",
    "dialogue_id": "a",
    "zeta": 1,
    "alpha": 2,
    "speaker_resolved": "林晚"
  }
])");

    write_file(dir / "dialogue_resolved.json", R"({"not": "rows"})");
    auto bad = load_dialogue_resolved(dir.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(bad.error().path, dir / "dialogue_resolved.json");
}

TEST(DialogueRowsProtected, Table) {
    const auto rows = [](std::string_view text) {
        auto doc = core::parse_json_ordered(text);
        EXPECT_TRUE(doc) << text;
        // Elements are taken over as they are, so a row that is not an object can reach the check;
        // the last case needs that.
        return DialogueRows(doc->begin(), doc->end());
    };
    const auto before = rows(R"([{"dialogue_id": "a", "text": "你好", "shot_id": "S1"},
                                 {"dialogue_id": "b", "raw_text": " 走 ", "speaker_resolved": "[待确认]"}])");
    struct Case {
        const char* after;
        const char* error;  // empty: passes
    };
    // The first case passes because speakers may be added and keys reordered. Values are compared
    // exactly: losing the blanks around 走 is a change, and so is an empty raw_text where the key
    // was absent. Where both id and text differ, the message names text. A row that is plain text
    // counts as having no fields; its earlier version had no text either, so raw_text is the field
    // reported.
    const Case cases[] = {
        {R"([{"dialogue_id": "a", "text": "你好", "shot_id": "S1", "speaker_resolved": "林晚"},
             {"speaker_resolved": "陆总", "raw_text": " 走 ", "dialogue_id": "b"}])", ""},
        {R"([{"dialogue_id": "a", "text": "你好", "shot_id": "S1"}])", "dialogue count changed: before=2 after=1"},
        {R"([{"dialogue_id": "a", "text": "你好！", "shot_id": "S1"}, {"dialogue_id": "b", "raw_text": " 走 "}])",
         "protected dialogue field changed at index 0: text"},
        {R"([{"dialogue_id": "a", "text": "你好", "shot_id": "S1"}, {"dialogue_id": "b", "raw_text": "走"}])",
         "protected dialogue field changed at index 1: raw_text"},
        {R"([{"dialogue_id": "a", "text": "你好", "shot_id": "S1"}, {"dialogue_id": "b"}])",
         "protected dialogue field changed at index 1: raw_text"},
        {R"([{"dialogue_id": "a", "text": "你好", "shot_id": "S1", "raw_text": ""}, {"dialogue_id": "b", "raw_text": " 走 "}])",
         "protected dialogue field changed at index 0: raw_text"},
        {R"([{"dialogue_id": "A", "text": "x", "shot_id": "S1"}, {"dialogue_id": "b", "raw_text": " 走 "}])",
         "protected dialogue field changed at index 0: text"},
        {R"([{"dialogue_id": "a", "text": "你好", "shot_id": 1}, {"dialogue_id": "b", "raw_text": " 走 "}])",
         "protected dialogue field changed at index 0: shot_id"},
        {R"([{"dialogue_id": "a", "text": "你好", "shot_id": "S1"}, "not an object"])",
         "protected dialogue field changed at index 1: raw_text"},
    };
    for (const auto& c : cases) {
        // Lists of different length are refused by their counts, here 2 against 1, without naming
        // a field.
        auto st = check_protected_dialogue_fields(before, rows(c.after));
        if (*c.error == '\0') {
            EXPECT_TRUE(st) << c.after << ": " << st.error().display();
        } else {
            ASSERT_FALSE(st) << c.after;
            EXPECT_EQ(st.error().kind, core::ErrorKind::Message);
            EXPECT_EQ(st.error().display(), c.error);
        }
    }
}

TEST(DialogueRowsRoster, RosterOfMap) {
    auto map = core::parse_json(R"({"roster": [{"canonical_name": "林晚"}, {"canonical_name": "旁白"}]})");
    ASSERT_TRUE(map);
    auto roster = character_map_roster(*map);
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(roster[1]["canonical_name"], "旁白");
    // A roster that is not an array, or a map that is not an object, gives an empty list and no
    // error, so a caller cannot tell these from a map without characters.
    EXPECT_TRUE(character_map_roster(*core::parse_json(R"({"roster": "x"})")).empty());
    EXPECT_TRUE(character_map_roster(*core::parse_json(R"([1])")).empty());
}

}  // namespace
}  // namespace velmora::pipeline
