/*
 * Loads, writes, backs up and restores the resolved dialogue rows of a work directory, and reads
 * the character map. A backup is a timestamped copy in a separate directory, and a restore picks
 * the greatest backup name unless it is given a path. Before a restore replaces an existing rows
 * file, it saves that file under a different prefix. A separate check compares two row lists to
 * prove that text and ids did not change.
 */
#include "velmora/pipeline/character_map/dialogue_rows.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/common/dialogue_index.hpp"
#include "velmora/pipeline/common/stage_io.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// backup_dialogue_resolved spells the same prefix in its format string. The two must match, or the
// search for the latest backup will not find new copies.
constexpr std::string_view kBackupPrefix = "dialogue_resolved_";
// This is the length of the prefix in bytes.
constexpr std::size_t kMinBackupNameBytes = 18;

long long unix_timestamp_secs() { return static_cast<long long>(std::floor(core::now_unix_seconds())); }

// Also fails when something other than a directory sits at the path, so callers can copy into the
// result without checking again.
core::Result<fs::path> ensure_backup_dir(const fs::path& work_dir) {
    const fs::path dir = work_dir / kDialogueResolvedBackupDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return core::fail(core::VelmoraError::from_error_code(dir, ec));
    return dir;
}

}  // namespace

fs::path character_map_path(const fs::path& work_dir) { return work_dir / kCharacterMapRelativePath; }

core::Result<DialogueRows> load_dialogue_resolved(const fs::path& work_dir) {
    return read_resolved_rows(work_dir / kDialogueResolvedFile);
}

// Replaces the current rows without keeping a copy, so a caller that wants a backup must make it
// first.
core::Result<fs::path> write_dialogue_resolved(const fs::path& work_dir, std::span<const core::OrderedJson> rows) {
    const fs::path path = work_dir / kDialogueResolvedFile;
    if (auto st = write_resolved_rows(path, rows); !st) return core::fail(st.error());
    return path;
}

core::Result<fs::path> backup_dialogue_resolved(const fs::path& work_dir) {
    const fs::path source = work_dir / kDialogueResolvedFile;
    std::error_code ec;
    // The error_code form does not throw; a file that is missing and one whose status cannot be
    // read both end in the message below.
    if (!fs::is_regular_file(source, ec))
        return core::fail_message(fmt::format("dialogue_resolved.json not found: {}", source.string()));
    auto dir = ensure_backup_dir(work_dir);
    if (!dir) return core::fail(dir.error());
    // Two backups made within the same second ask for the same base name, so the copy goes through
    // a helper that looks for a free one.
    return copy_to_free_backup_name(*dir, fmt::format("dialogue_resolved_{}", unix_timestamp_secs()), source);
}

// Chooses by file name, not by modification time. Names compare as text, which agrees with the
// order in time as long as the timestamps have equally many digits: an ending of 1500 beats 1499.
// A missing directory is an error, just like one without a matching file.
core::Result<fs::path> latest_dialogue_resolved_backup(const fs::path& work_dir) {
    const fs::path dir = work_dir / kDialogueResolvedBackupDir;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(dir, ec));
    std::optional<std::string> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read ends the listing, not the search
        const std::string name = it->path().filename().string();
        // Copies named "pre_restore_" fail this test, so a restore without a given path does not
        // pick up the state that an earlier restore replaced.
        if (name.size() < kMinBackupNameBytes || !name.starts_with(kBackupPrefix)) continue;
        if (!best || name > *best) best = name;
    }
    if (!best) return core::fail_message(fmt::format("no dialogue_resolved backup found: {}", dir.string()));
    return dir / *best;
}

// Returns the path that was restored from, not the file that was written. The source is read and
// checked before anything is saved or replaced, so an unreadable or malformed backup leaves the
// directory as it was.
core::Result<fs::path> restore_dialogue_resolved(const fs::path& work_dir, const std::optional<fs::path>& backup) {
    fs::path source;
    if (backup) {
        source = *backup;
    } else {
        auto latest = latest_dialogue_resolved_backup(work_dir);
        if (!latest) return core::fail(latest.error());
        source = *latest;
    }
    // Only a whole rows document may replace the current one.
    auto bytes = core::read_file_bytes(source);
    if (!bytes) return core::fail(bytes.error());
    auto parsed = core::parse_json(*bytes);
    if (!parsed)
        return core::fail(core::VelmoraError::json_error(source, parsed.error().message, parsed.error().line,
                                                         parsed.error().column));
    // Only the outer array is checked; the rows in it are not examined.
    if (!parsed->is_array())
        return core::fail(core::json_shape_error(
            source, fmt::format("expected an array of resolved dialogue rows, found {}", core::json_type_name(*parsed))));

    const fs::path target = work_dir / kDialogueResolvedFile;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as an existing target
    // and goes to the copy step instead of being overwritten without notice.
    if (fs::exists(fs::symlink_status(target, ec))) {
        auto dir = ensure_backup_dir(work_dir);
        if (!dir) return core::fail(dir.error());
        auto saved = copy_to_free_backup_name(*dir, fmt::format("pre_restore_{}", unix_timestamp_secs()), target);
        if (!saved) return core::fail(saved.error());
    }
    // Writes the bytes that were parsed above rather than reading the source again, so the checked
    // content is what lands in the file, with its formatting intact.
    if (auto st = core::atomic_write(target, *bytes); !st) return core::fail(st.error());
    return source;
}

// Compares rows by index, so a reordering is reported as a changed field. Speaker, confidence and
// evidence may differ freely.
core::Status check_protected_dialogue_fields(std::span<const core::OrderedJson> before,
                                             std::span<const core::OrderedJson> after) {
    if (before.size() != after.size())
        return core::fail_message(
            fmt::format("dialogue count changed: before={} after={}", before.size(), after.size()));
    static constexpr std::array<const char*, 4> kProtected = {"text", "raw_text", "dialogue_id", "shot_id"};
    const auto member = [](const core::OrderedJson& row, const char* key) -> const core::OrderedJson* {
        if (!row.is_object()) return nullptr;
        auto it = row.find(key);
        return it == row.end() ? nullptr : &*it;
    };
    for (std::size_t i = 0; i < before.size(); ++i) {
        for (const char* key : kProtected) {
            const auto* a = member(before[i], key);
            const auto* b = member(after[i], key);
            // A field missing on both sides is equal, but one that is missing on one side and null
            // on the other is a change. Rows that are not objects have no fields here and compare
            // as equal.
            const bool same = (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
            if (!same) return core::fail_message(fmt::format("protected dialogue field changed at index {}: {}", i, key));
        }
    }
    return {};
}

// Checks that the file can be read as JSON but not that it is a character map; callers run
// validate_character_map themselves.
core::Result<core::Json> load_character_map(const fs::path& path) { return core::read_json_checked(path); }

// Returns copies of the entries, or an empty list if the map has no roster array, so callers
// cannot tell a missing roster from an empty one.
std::vector<core::Json> character_map_roster(const core::Json& map) {
    if (!map.is_object()) return {};
    auto it = map.find("roster");
    if (it == map.end() || !it->is_array()) return {};
    return std::vector<core::Json>(it->begin(), it->end());
}

}  // namespace velmora::pipeline
