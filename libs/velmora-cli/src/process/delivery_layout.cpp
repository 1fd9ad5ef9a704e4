/*
 * Decides where a run works and where its product ends up, then publishes the finished script and
 * storyboard as one folder. plan_delivery_layout only computes paths; the work directory must be
 * filled before publish_delivery is called. Publishing takes a lock, clears up after interrupted
 * runs, stages copies beside the product, swaps the folder in and records the run in an index, in
 * that order. Hidden staging and backup folders in the output root are the only trace of an
 * unfinished swap, and the next publication of the same product acts on them.
 */
#include "velmora/cli/process/delivery_layout.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/core/build_config.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/path_component.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::cli {

using core::Json;
using core::VelmoraError;

namespace {

std::unexpected<VelmoraError> io_fail(const fs::path& path, std::error_code ec) {
    return std::unexpected(VelmoraError::from_error_code(path, ec));
}

// The error number is a parameter so that callers can save errno before cleanup calls change it.
std::unexpected<VelmoraError> errno_fail(const fs::path& path, int err) {
    return std::unexpected(VelmoraError::from_errno(path, err));
}

// Looks at the entry itself, so a dangling link counts as existing. A check that followed links
// would report the name as free.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A link to a regular file gives false, because the link itself is examined; publish_delivery
// accepts neither linked sources nor linked staged entries.
bool is_regular_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Test pause points of a development build: the publication stops at the named point, says so on
// standard output and waits (bounded) for the test to kill it.
void test_pause(std::string_view point) {
    if (!core::default_build_config().dev_build) return;
    const auto wanted = core::env_text("VELMORA_TEST_PUBLISH_PAUSE");
    if (!wanted || *wanted != point) return;
    core::print_line(fmt::format("[test] publish paused: {}", point));
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Makes swap_into_place take its two-rename path even where the file system can exchange folders,
// so a test can reach it. An unset variable compares unequal to "1".
bool exchange_disabled_for_test() {
    return core::default_build_config().dev_build && core::env_text("VELMORA_TEST_PUBLISH_NO_EXCHANGE") == "1";
}

// "drama_output" gives ".drama_output.staging-" plus the uuid. repair_interrupted_delivery finds
// leftovers by this prefix and by the backup one, so the spelling must change in both places
// together.
std::string staging_name(const std::string& product, const std::string& uuid) {
    return fmt::format(".{}.staging-{}", product, uuid);
}
std::string backup_name(const std::string& product, const std::string& uuid) {
    return fmt::format(".{}.backup-{}", product, uuid);
}

// Names in `root` that start with `prefix`, sorted.
std::vector<fs::path> entries_with_prefix(const fs::path& root, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // The name must be longer than the prefix, so an entry that is just the prefix with no id
        // after it is skipped. A listing error ends the loop and keeps what was found.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

// Swaps staging in for the product. Returns whether the old product now sits at `old_home`.
core::Result<bool> swap_into_place(const fs::path& staging, const fs::path& delivery_dir, const fs::path& backup) {
    // First delivery: there is nothing to replace, so one rename is enough and no backup comes
    // into being.
    if (!exists_no_follow(delivery_dir)) {
        if (::rename(staging.c_str(), delivery_dir.c_str()) != 0) return errno_fail(delivery_dir, errno);
        return false;
    }
    if (!exchange_disabled_for_test()) {
        // The exchange swaps both names in one step, so the product name is never vacant. The old
        // product is then found under the staging name, which the true result tells the caller.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, delivery_dir.c_str(), RENAME_EXCHANGE) == 0) return true;
        const int err = errno;
        // These codes are taken to mean that the exchange is not supported, and the renames below
        // take over. With any other code it is a real failure and is returned.
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return errno_fail(delivery_dir, err);
    }
    // No atomic exchange on this file system: old product aside, then the new one in.
    if (::rename(delivery_dir.c_str(), backup.c_str()) != 0) return errno_fail(delivery_dir, errno);
    // A process that dies here leaves no folder under the product name, only the backup. The next
    // publication's repair step renames it back.
    test_pause("between-renames");
    if (::rename(staging.c_str(), delivery_dir.c_str()) != 0) {
        // Saved first, because the existence checks and the rename back may change errno. The old
        // product returns only if its name is still free, and the original error is reported
        // either way.
        const int err = errno;
        if (exists_no_follow(backup) && !exists_no_follow(delivery_dir)) (void)::rename(backup.c_str(), delivery_dir.c_str());
        return errno_fail(delivery_dir, err);
    }
    // False also covers the old product lying in the backup; the caller then removes the backup if
    // there is one.
    return false;
}

// Moves an index that is there but unusable aside (copies it, where the file system can't move a
// file to a name only if that is free), never over an earlier copy.
void keep_corrupt_index(const fs::path& index) {
    const auto secs = static_cast<long long>(std::floor(core::now_unix_seconds()));
    const std::string base = index.native() + ".corrupt-" + std::to_string(secs);
    std::string why = "no free name";
    // Tries the plain stamped name, then the same with -1 up to -99. A false result means the name
    // was taken and the next one is tried, while an error ends the search, since another name
    // would not help.
    for (int n = 0; n < 100; ++n) {
        const fs::path target = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        const auto moved = core::rename_no_replace(index, target);
        if (!moved) {
            why = moved.error().display();
            break;
        }
        if (*moved) {
            core::eprint_line(fmt::format("warning: {} is not a readable delivery index; kept it as {} and started a new one",
                                          path_text(index), path_text(target)));
            return;
        }
    }
    // Failing to keep the old file is not an error: the warning is printed and the caller goes on
    // with a new index.
    core::eprint_line(fmt::format("warning: {} is not a readable delivery index and could not be kept aside ({}); "
                                  "a new one replaces it and the old one is not kept",
                                  path_text(index), why));
}

// The result is always an object whose "runs" is an object, which update_index relies on when it
// assigns into it. A missing index starts afresh without a warning; one that is unreadable or has
// another shape is first set aside.
Json load_index_for_update(const fs::path& index) {
    const Json fresh = Json{{"schema_version", 1}, {"runs", Json::object()}};
    if (!exists_no_follow(index)) return fresh;
    auto doc = core::read_json_checked(index);
    if (doc && doc->is_object()) {
        const auto runs = doc->find("runs");
        // The whole document is returned, so runs recorded earlier and unrelated keys are carried
        // into the next write.
        if (runs != doc->end() && runs->is_object()) return std::move(*doc);
    }
    keep_corrupt_index(index);
    return fresh;
}

// JSON text has to be UTF-8. Failing is preferred to replacing bytes, because an altered path
// would no longer lead to the folder.
core::Result<std::string> utf8_path(const fs::path& path) {
    if (!core::is_valid_utf8(path.native()))
        return std::unexpected(VelmoraError::io_error(path, core::IoKind::InvalidData, "path contains invalid UTF-8 characters"));
    return path.native();
}

// A read, change and write of one shared file: it must run while the publication lock is held, or
// two runs could each write back an index lacking the other's entry.
core::Status update_index(const DeliveryLayout& layout) {
    Json doc = load_index_for_update(layout.index_path);
    doc["schema_version"] = 1;
    auto work = utf8_path(layout.work_dir);
    if (!work) return std::unexpected(work.error());
    auto delivery = utf8_path(layout.delivery_dir);
    if (!delivery) return std::unexpected(delivery.error());
    // Keyed by run id, so publishing the same run again replaces its entry instead of adding one.
    doc["runs"][layout.run_id] = Json{{"delivery_dir", *delivery},
                                      {"exported_at_utc", rfc3339_utc_now()},
                                      {"video_stem", layout.video_stem},
                                      {"work_dir", *work}};
    return core::atomic_write_json(layout.index_path, doc);
}

}  // namespace

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // A uuid in text form has 36 characters, and one more is needed for the terminating zero.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// A UTC stamp to the second followed by a dash and the first eight hex digits of a random uuid.
// The stamp makes ids sort by time, and the digits tell apart runs started within the same second.
std::string generate_run_id() {
    const std::time_t t = std::chrono::system_clock::to_time_t(core::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(stamp) + "-" + new_uuid().substr(0, 8);
}

std::string rfc3339_utc_now() {
    const auto ns_total =
        std::chrono::duration_cast<std::chrono::nanoseconds>(core::now().time_since_epoch()).count();
    long long secs = ns_total / 1'000'000'000;
    long long nanos = ns_total % 1'000'000'000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
    // ns gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
    if (nanos < 0) nanos += 1'000'000'000, secs -= 1;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The fraction uses the shortest of three widths that loses nothing: 120000000 ns gives
    // ".120", 120500000 gives ".120500" and 1 gives ".000000001". A whole second gets no fraction.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

core::Result<DeliveryLayout> plan_delivery_layout(const fs::path& video, const fs::path& output_root,
                                                  const std::optional<std::string>& run_id) {
    std::error_code ec;
    // Resolves links, so names come from the real file rather than from a link to it. This also
    // requires the video to exist.
    const fs::path canonical = fs::canonical(video, ec);
    if (ec) return io_fail(video, ec);
    fs::path root = output_root;
    // A relative root is fixed to the current directory now, so a later change of directory cannot
    // move the planned paths.
    if (!root.is_absolute()) {
        const fs::path cwd = fs::current_path(ec);
        if (ec) return io_fail(output_root, ec);
        root = cwd / output_root;
    }
    if (!canonical.has_stem()) return core::fail_message("video path has no file stem");
    DeliveryLayout layout;
    layout.video_stem = core::utf8_lossy(canonical.stem().native());
    // An id made only of white space counts as not given and is replaced by a generated one. An
    // empty id does not: it goes through the component check like other given ids.
    if (run_id && (run_id->empty() || !core::trim_unicode(*run_id).empty())) {
        // The id names a folder under the work root: nothing in it may lead out of there.
        if (auto ok = core::check_path_component(*run_id, "VELMORA_RUN_ID"); !ok) return std::unexpected(ok.error());
        layout.run_id = *run_id;
    } else {
        layout.run_id = generate_run_id();
    }
    // Both the delivery and the work folder end in this name. For "drama.mp4" it is
    // "drama_output", from which work_dir_script_name arrives at the same "drama+拉片.md" that is
    // set as the final script below.
    const std::string product = layout.video_stem + "_output";
    layout.output_root = root;
    layout.delivery_dir = root / product;
    layout.work_root = root / std::string(kWorkRootName);
    layout.run_dir = layout.work_root / "runs" / layout.run_id;
    layout.work_dir = layout.run_dir / product;
    layout.final_script = layout.delivery_dir / (layout.video_stem + "+拉片.md");
    layout.storyboard = layout.delivery_dir / (layout.video_stem + "+分镜表.csv");
    layout.index_path = layout.work_root / std::string(kDeliveryIndexName);
    return layout;
}

// A path that is not there counts as success. A link is removed itself, and the folder it points
// to is left alone.
core::Status remove_path_if_exists(const fs::path& path) {
    std::error_code ec;
    if (!exists_no_follow(path)) return {};
    fs::remove_all(path, ec);
    if (ec) return io_fail(path, ec);
    return {};
}

core::Status copy_into(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_fail(source, ec);
    return {};
}

// Call this only while holding the publication lock: it deletes every staging folder of this
// product, and without the lock that could be one another run is still filling.
void repair_interrupted_delivery(const DeliveryLayout& layout) {
    const std::string product = layout.delivery_dir.filename().native();
    auto backups = entries_with_prefix(layout.output_root, "." + product + ".backup-");
    // Only a missing product calls for a restore. When the product is there, the swap got through
    // and any backup is just a leftover.
    if (!exists_no_follow(layout.delivery_dir) && !backups.empty()) {
        // The newest backup is the product that was being replaced.
        std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
            std::error_code ea, eb;
            // If a time cannot be read the call yields the earliest possible value, which puts
            // that backup last.
            return fs::last_write_time(a, ea) > fs::last_write_time(b, eb);
        });
        if (::rename(backups.front().c_str(), layout.delivery_dir.c_str()) == 0)
            core::eprint_line(fmt::format("warning: restored {} from an interrupted delivery", path_text(layout.delivery_dir)));
    }
    // A restored folder no longer bears a backup name, so this sweep passes it by. Removal errors
    // are ignored, since a remaining leftover need not stop the publication.
    for (const auto& prefix : {"." + product + ".backup-", "." + product + ".staging-"})
        for (const auto& leftover : entries_with_prefix(layout.output_root, prefix)) (void)remove_path_if_exists(leftover);
}

core::Result<PublishedDelivery> publish_delivery(const DeliveryLayout& layout) {
    const fs::path script_source = layout.work_dir / layout.final_script.filename();
    const fs::path board_source = layout.work_dir / "breakdown.csv";
    // Both sources are checked before any folder is made or the lock is taken, so a run with
    // incomplete results leaves the output root as it was.
    if (!is_regular_no_follow(script_source))
        return core::fail_message(fmt::format("missing final script: {}", path_text(script_source)));
    if (!is_regular_no_follow(board_source))
        return core::fail_message(fmt::format("missing storyboard: {}", path_text(board_source)));
    for (const auto& folder : {layout.output_root, layout.work_root}) {
        std::error_code ec;
        // Existing folders are fine. The work root must be there before the lock, which is tied to
        // the index path inside it.
        fs::create_directories(folder, ec);
        if (ec) return io_fail(folder, ec);
    }
    // Dot names are hidden already: the work root needs no marking here.

    // Publications into one root take turns, so clearing another's leftovers never races it.
    runtime::HistoryLock turn(layout.index_path);
    // The lock object lives until the function returns, so repair, swap and index update all fall
    // within one turn.
    if (auto held = turn.status(); !held) return std::unexpected(held.error());
    // Must come before staging starts, because it would remove this run's own staging folder too.
    repair_interrupted_delivery(layout);

    const std::string product = layout.delivery_dir.filename().native();
    const std::string uuid = new_uuid();
    const fs::path staging = layout.output_root / staging_name(product, uuid);
    const fs::path backup = layout.output_root / backup_name(product, uuid);

    // Wrapped in a lambda so that each early return inside still reaches the shared cleanup below.
    auto stage_and_swap = [&]() -> core::Status {
        // mkdir fails on an existing name, so success means that the folder is new and empty. It
        // lies next to the product, which lets a rename move it into place.
        if (::mkdir(staging.c_str(), 0777) != 0) return errno_fail(staging, errno);
        const std::array<std::pair<fs::path, fs::path>, 2> copies = {
            std::pair{script_source, layout.final_script}, std::pair{board_source, layout.storyboard}};
        for (const auto& [source, target] : copies) {
            if (!target.has_filename()) return core::fail_message(fmt::format("path has no file name: {}", path_text(target)));
            if (auto copied = copy_into(source, staging / target.filename()); !copied) return copied;
        }
        // The folder is read back instead of trusting the copy loop, so a stray or missing entry
        // is caught while the old product is still in place.
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(core::utf8_lossy(it->path().filename().native()));
        if (ec) return io_fail(staging, ec);
        std::sort(names.begin(), names.end());
        // Listed in byte order because it is compared with the sorted names: after the common
        // stem, the storyboard's "+分" comes before the script's "+拉". Renaming either suffix may
        // require swapping the two.
        const std::vector<std::string> expected = {core::utf8_lossy(layout.storyboard.filename().native()),
                                                   core::utf8_lossy(layout.final_script.filename().native())};
        if (names != expected)
            return core::fail_message(fmt::format("invalid staged delivery: expected {}, got {}", quoted_list(expected), quoted_list(names)));
        for (const auto& name : names)
            if (!is_regular_no_follow(staging / name)) return core::fail_message("invalid staged delivery: entry is not a file");
        test_pause("staged");
        auto swapped = swap_into_place(staging, layout.delivery_dir, backup);
        if (!swapped) return std::unexpected(swapped.error());
        test_pause("swapped");
        // After an exchange the old product sits in the staging folder; after two renames in the backup.
        if (auto removed = remove_path_if_exists(*swapped ? staging : backup); !removed) return removed;
        return {};
    };
    auto outcome = stage_and_swap();
    // After a full success this folder is already gone. It is still here when a step failed, or
    // when the old product could not be removed after an exchange.
    if (exists_no_follow(staging)) (void)remove_path_if_exists(staging);
    if (!outcome) {
        // A second attempt to put the old product back when the swap could not, made only if the
        // product name is free. The first error is returned whatever comes of it.
        if (exists_no_follow(backup) && !exists_no_follow(layout.delivery_dir))
            (void)::rename(backup.c_str(), layout.delivery_dir.c_str());
        return std::unexpected(outcome.error());
    }
    // Done last, so an entry is written only after its product is in place. If this step fails the
    // call returns an error, yet the new product stays delivered.
    if (auto indexed = update_index(layout); !indexed) return std::unexpected(indexed.error());
    return PublishedDelivery{layout.final_script, layout.storyboard};
}

}  // namespace velmora::cli
