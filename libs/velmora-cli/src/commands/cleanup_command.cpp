// `cleanup`: report, and with --apply delete, orphan pipeline locks and stage caches.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "velmora/cli/commands/cleanup.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/commands/diagnostics.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/number.hpp"
#include "velmora/runtime/orphan_locks.hpp"

namespace velmora::cli {

using core::fail;
using core::print_line;
using core::VelmoraError;

namespace {

constexpr double kSecondsPerDay = 86400.0;
// Sizes labelled MB in the output are divided by this, so 1572864 bytes is shown as 1.5.
constexpr double kBytesPerMebibyte = 1024.0 * 1024.0;

// The path's components, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out(path.begin(), path.end());
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Compares whole components, so /a/bc is not under /a/b, while /a/b is under itself. The size test
// must come first: without it std::equal could read past the end of a shorter path. Links and ".."
// are not resolved here; that is what inside() with canonical paths is for.
bool lexically_under(const fs::path& path, const fs::path& root) {
    const auto p = components(path), r = components(root);
    return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

// Both canonical: `path` is `root` or lies beneath it.
bool inside(const fs::path& path, const fs::path& root) {
    // The relative path is "." for the root itself, "x/y" for something beneath it and starts with
    // ".." for anything else. It is empty when no relative path can be formed, which counts as
    // outside.
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// An empty path stands for failure, for instance when the path does not exist, so callers must
// test for it before comparing.
fs::path canonical_or_empty(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    return ec ? fs::path() : out;
}

// Days since last modification, with fractions: 36 hours gives 1.5. A time in the future, as after
// a clock change, gives 0 and not a negative age.
double age_days(const struct stat& st) {
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    const double age = core::now_unix_seconds() - modified;
    return age > 0 ? age / kSecondsPerDay : 0.0;
}

bool is_cache_name(const fs::path& name) {
    for (const auto cache : kCacheDirNames)
        if (name == cache) return true;
    return false;
}

// State shared by one recursive walk. The root is kept in two forms: as given, for comparing paths
// as they are spelled, and canonical, for checking where links lead. Results are appended to the
// caller's vector, which must outlive the walk.
struct CacheWalk {
    fs::path root;
    fs::path root_canonical;
    std::uint64_t max_age_days = 0;
    bool all = false;
    std::set<std::pair<dev_t, ino_t>> seen;  // each folder once: link cycles end
    std::vector<CacheDirEntry>& out;

    // Depth-first search that records cache folders and descends into the others. A folder that
    // does not exist counts as empty, since it may vanish between being listed and being opened;
    // other errors on opening end the whole walk.
    core::Status walk(const fs::path& folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) return {};
            return fail(VelmoraError::from_error_code(folder, ec));
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(VelmoraError::from_error_code(folder, ec));
            const fs::path path = it->path();
            struct stat st {};
            // stat follows links, so a link to a folder gets past this test, while plain files and
            // dangling links are skipped.
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            std::error_code link_ec;
            if (it->is_symlink(link_ec)) {
                const auto target = canonical_or_empty(path);
                // A link is followed only when its target resolves to somewhere within the root;
                // otherwise the walk could report folders that lie elsewhere.
                if (target.empty() || !inside(target, root_canonical)) continue;
            }
            // Identity is device plus inode, so a folder reachable by several paths is reported
            // once, under the path met first.
            if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
            if (is_cache_name(path.filename())) {
                auto size = dir_size_bytes(path);
                if (!size) return fail(size.error());
                const double age = age_days(st);
                // The limit is inclusive: with max_age_days 7, a folder aged 7.0 days is selected
                // and one aged 6.9 is not. Unselected folders are still recorded, so that the
                // totals cover them.
                out.push_back({path, *size, age, all || age >= static_cast<double>(max_age_days)});
                // A cache folder is not searched further: caches nested in it are already part of
                // its size and would go with it.
                continue;
            }
            if (!lexically_under(path, root)) continue;
            if (auto inner = walk(path); !inner) return inner;
        }
        return {};
    }
};

}  // namespace

// Entries are appended to out without clearing it. A root that cannot be resolved gives success
// with nothing added.
core::Status walk_cache_dirs(const fs::path& root, const fs::path& folder, std::uint64_t max_age_days, bool all,
                             std::vector<CacheDirEntry>& out) {
    // Positional initialisation: the order must match the field order in CacheWalk.
    CacheWalk walk{root, canonical_or_empty(root), max_age_days, all, {}, out};
    if (walk.root_canonical.empty()) return {};  // nothing there to walk
    struct stat st {};
    // The starting folder is marked as seen up front, so a link inside it that leads back is not
    // walked again.
    if (::stat(folder.c_str(), &st) == 0) walk.seen.insert({st.st_dev, st.st_ino});
    return walk.walk(folder);
}

// Sums file sizes recursively. It uses lstat and skips links, so data behind a link is not counted
// and a link cycle cannot make it loop. Entries that vanish before lstat are skipped, and a
// missing folder has size 0.
core::Result<std::uint64_t> dir_size_bytes(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return 0;
        return fail(VelmoraError::from_error_code(folder, ec));
    }
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(VelmoraError::from_error_code(folder, ec));
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            auto inner = dir_size_bytes(it->path());
            if (!inner) return inner;
            total += *inner;
        } else {
            // This is the file's length, not the disk blocks it occupies, so a sparse file counts
            // in full.
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

// Drops the root's components from the front: /w/run/cache with root /w is shown as run/cache. A
// path not spelled under the root is shown whole.
std::string relative_display(const fs::path& path, const fs::path& root) {
    if (!lexically_under(path, root)) return path_text(path);
    const auto p = components(path);
    fs::path rest;
    for (std::size_t i = components(root).size(); i < p.size(); ++i) rest /= p[i];
    return path_text(rest);
}

core::Status delete_cache_dir(const fs::path& path, const fs::path& root) {
    const auto root_canonical = canonical_or_empty(root);
    const auto target = canonical_or_empty(path);
    // The checks are repeated here on freshly resolved paths, since the tree may have changed
    // after the walk. The root itself is refused too, as inside() alone would accept it.
    if (root_canonical.empty() || target.empty() || !inside(target, root_canonical) || target == root_canonical)
        return fail(VelmoraError::io_error(path, core::IoKind::PermissionDenied, "refusing to delete outside the root"));
    struct stat st {};
    // lstat is applied to the path as given, not to the resolved target, because only the former
    // can still show that it is a link.
    if (::lstat(path.c_str(), &st) != 0) return fail(VelmoraError::from_errno(path, errno));
    // A linked cache folder goes as a link: its target may be another folder's real data.
    if (S_ISLNK(st.st_mode)) {
        // A link that is already gone counts as deleted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(VelmoraError::from_errno(path, errno));
        return {};
    }
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return fail(VelmoraError::from_error_code(path, ec));
    return {};
}

// Handles locks first, then caches if either cache flag is set. Without apply nothing is deleted,
// and the same listing serves as a preview.
Status run_cleanup(CleanupArgs args) {
    print_line(fmt::format("scanning {}...", path_text(args.root)));
    // The second argument is the dry-run switch, hence the negation.
    auto scan = runtime::scan_pipeline_locks(args.root, !args.apply);
    if (!scan) return fail(scan.error());
    if (scan->orphans.empty()) {
        print_line("orphan locks: 0");
    } else {
        print_line(fmt::format("orphan locks: {}", scan->orphans.size()));
        for (const auto& lock : scan->orphans) print_line(orphan_lock_line("", relative_display(lock.work_dir, args.root), lock));
        // The count comes from the removed list, which can be shorter than the list of orphans
        // found.
        print_line(args.apply ? fmt::format("orphan locks deleted: {}", scan->removed.size())
                              : std::string("dry-run: rerun with --apply to delete orphan locks"));
    }

    if (args.caches || args.all_caches) {
        std::vector<CacheDirEntry> caches;
        if (auto walked = walk_cache_dirs(args.root, args.root, args.max_age_days, args.all_caches, caches); !walked)
            return walked;
        std::uint64_t total = 0;
        std::size_t selected = 0;
        for (const auto& c : caches) {
            // The total covers all caches found, not just the selected ones, so it can exceed what
            // a deletion would free.
            total += c.size_bytes;
            selected += c.selected ? 1 : 0;
        }
        print_line(fmt::format("cache dirs: found={} selected={} total_size_mb={}", caches.size(), selected,
                               core::format_fixed(static_cast<double>(total) / kBytesPerMebibyte, 1)));
        std::size_t deleted = 0;
        for (const auto& c : caches) {
            if (!c.selected) continue;
            print_line(fmt::format("  {} {} ({} MB, age {}d)", args.apply ? "delete" : "select",
                                   relative_display(c.path, args.root),
                                   core::format_fixed(static_cast<double>(c.size_bytes) / kBytesPerMebibyte, 1),
                                   core::format_fixed(c.age_days, 1)));
            if (!args.apply) continue;
            // The first failure ends the command: folders deleted before it stay deleted, and the
            // closing count is not printed.
            if (auto gone = delete_cache_dir(c.path, args.root); !gone) return gone;
            ++deleted;
        }
        print_line(args.apply ? fmt::format("cache dirs deleted: {}", deleted)
                              : std::string("dry-run: rerun with --apply to delete selected caches"));
    } else if (scan->orphans.empty() && !args.apply) {
        // Shown only when there was nothing else to act on: no cache flag, no orphans and no
        // apply.
        print_line("add --caches to scan expired caches, or --all-caches to select all caches");
    }
    return {};
}

}  // namespace velmora::cli
