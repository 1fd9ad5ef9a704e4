/*
 * Checks the scan that finds pipeline locks whose owning process is gone, and the directory walk
 * that collects lock files. The tests build real directory trees and write locks whose pids belong
 * to a dead process, a live child or the test itself. Most of them start from one shared tree,
 * scan it in dry-run or delete mode, then compare both the report and what is left on disk. The
 * child must stay alive while its lock is expected to survive, and be killed and reaped before
 * that lock can count as orphaned.
 */
#include "velmora/runtime/orphan_locks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "runtime_test_support.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/runtime/lock.hpp"

using namespace velmora::runtime;
using namespace velmora::runtime::testing;

namespace {

// Builds the JSON by plain concatenation, so a video path holding a quote or backslash would make
// the lock corrupt. The callers create no directories first and rely on write_file making the
// parents.
void write_lock(const fs::path& dir, std::uint32_t pid, double started_at, const std::string& video = "/v.mp4") {
    write_file(dir / ".pipeline.lock", "{\"pid\": " + std::to_string(pid) + ", \"started_at\": " + std::to_string(started_at) +
                                     ", \"video\": \"" + video + "\", \"hostname\": \"h\"}");
}

std::vector<fs::path> sorted(std::vector<fs::path> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Sorted because directory iteration has no fixed order; expected lists must go through sorted()
// as well.
std::vector<fs::path> orphan_dirs(const LockScan& scan) {
    std::vector<fs::path> v;
    for (const auto& o : scan.orphans) v.push_back(o.work_dir);
    return sorted(v);
}

// A tree of a live helper's lock, this process's own lock, and stale locks (one deep under the hidden
// work root), plus a lock outside the root reached only through a link, and a link cycle.
struct Tree {
    TempDir dir;
    TempDir outside;
    fs::path root;
    fs::path stale_a, stale_run, live, own;
    // Blocks in await() so that its pid stays alive for the tests. Declared after the directories,
    // it is destroyed before them.
    Child helper{[](Child& self) {
        self.await();
        return 0;
    }};

    Tree() {
        root = dir.path() / "root";
        const double now = velmora::core::now_unix_seconds();
        stale_a = root / "a";
        stale_run = root / "out" / ".velmora-work" / "runs" / "0123abcd" / "ep01_output";
        live = root / "b";
        own = root / "c";
        write_lock(stale_a, dead_pid(), now - 120, "/videos/a.mp4");
        // Pid 0 has to count as a dead owner, and the start time ten minutes ahead gives an age of
        // about -10 minutes, which must not hide the orphan.
        write_lock(stale_run, 0, now + 600);
        write_lock(live, static_cast<std::uint32_t>(helper.pid()), now);
        write_lock(own, static_cast<std::uint32_t>(::getpid()), now);
        write_lock(root / "d-case", dead_pid(), now);
        // Differs from a lock only in letter case, so its dead owner must still go unreported: the
        // name match is exact.
        fs::rename(root / "d-case" / ".pipeline.lock", root / "d-case" / ".PIPELINE.LOCK");
        write_lock(outside.path() / "elsewhere", dead_pid(), now);
        fs::create_directory_symlink(outside.path() / "elsewhere", root / "link-out");
        // Points back at an ancestor, so a walk that follows links without remembering visited
        // directories would never end.
        fs::create_directory_symlink(root, root / "out" / "loop");
    }
};

}  // namespace

TEST(OrphanLockScan, DryRunListsOnlyDeadOwnersInsideTheRoot) {
    Tree t;
    auto scan = scan_pipeline_locks(t.root, true);
    ASSERT_TRUE(scan) << scan.error().display();
    EXPECT_EQ(orphan_dirs(*scan), sorted({t.stale_a, t.stale_run}));
    EXPECT_TRUE(scan->removed.empty());
    // A dry run reports orphans but must leave their files in place.
    for (const auto& d : {t.stale_a, t.stale_run, t.live, t.own}) EXPECT_TRUE(fs::exists(d / ".pipeline.lock")) << d;

    for (const auto& o : scan->orphans) {
        if (o.work_dir == t.stale_a) {
            EXPECT_EQ(o.video, "/videos/a.mp4");
            EXPECT_EQ(o.hostname, "h");
            // 120 seconds are 2.0 minutes; the tolerance allows 30 seconds of delay between
            // writing the lock and scanning.
            EXPECT_NEAR(o.age_minutes, 2.0, 0.5);
        } else {
            EXPECT_EQ(o.pid, 0u);
            EXPECT_LT(o.age_minutes, -9.0);  // started in the future
        }
    }
}

TEST(OrphanLockScan, ApplyDeletesEveryOrphanAndKeepsLiveLocks) {
    Tree t;
    auto scan = scan_pipeline_locks(t.root, false);
    ASSERT_TRUE(scan) << scan.error().display();
    EXPECT_EQ(orphan_dirs(*scan), sorted({t.stale_a, t.stale_run}));
    EXPECT_EQ(sorted(scan->removed), sorted({t.stale_a, t.stale_run}));
    EXPECT_FALSE(fs::exists(t.stale_a / ".pipeline.lock"));
    EXPECT_FALSE(fs::exists(t.stale_run / ".pipeline.lock"));
    EXPECT_TRUE(fs::exists(t.live / ".pipeline.lock"));
    EXPECT_TRUE(fs::exists(t.own / ".pipeline.lock"));
    EXPECT_TRUE(fs::exists(t.root / "d-case" / ".PIPELINE.LOCK"));
    // The link-out target lies outside the root, so its lock is neither listed nor deleted
    // although its owner is dead.
    EXPECT_TRUE(fs::exists(t.outside.path() / "elsewhere" / ".pipeline.lock"));

    // Its helper gone, the formerly live lock is an orphan for the next scan.
    t.helper.kill9();
    // Reaping matters: a killed child that has not been waited for is a zombie and still holds its
    // pid.
    t.helper.wait();
    auto again = scan_pipeline_locks(t.root, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(orphan_dirs(*again), std::vector<fs::path>{t.live});
}

TEST(OrphanLockScan, CorruptLockFailsTheWholeScanBeforeAnyDeletion) {
    Tree t;
    // Valid JSON, but with fewer fields than a full lock. One such file must fail the scan with
    // its path in the error, and the stale locks must survive wherever the walk meets it.
    write_file(t.root / "zz" / ".pipeline.lock", "{\"pid\": 1}");
    auto scan = scan_pipeline_locks(t.root, false);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().path, t.root / "zz" / ".pipeline.lock");
    EXPECT_TRUE(fs::exists(t.stale_a / ".pipeline.lock"));
    EXPECT_TRUE(fs::exists(t.stale_run / ".pipeline.lock"));
}

TEST(OrphanLockScan, MissingRootAndPlainCollection) {
    TempDir dir;
    auto scan = scan_pipeline_locks(dir.path() / "nope", false);
    // A root that does not exist is a success with nothing found, not an error.
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->orphans.empty());

    // A folder named like the lock is walked, not collected; a file root is an error naming it.
    write_lock(dir.path() / "x" / ".pipeline.lock", 0, 0);
    std::vector<fs::path> found;
    ASSERT_TRUE(collect_lock_files(dir.path(), found));
    EXPECT_EQ(found, std::vector<fs::path>{dir.path() / "x" / ".pipeline.lock" / ".pipeline.lock"});
    std::vector<fs::path> none;
    ASSERT_TRUE(collect_lock_files(dir.path() / "missing", none));
    EXPECT_TRUE(none.empty());
    write_file(dir.path() / "file", "x");
    auto bad = collect_lock_files(dir.path() / "file", none);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().path, dir.path() / "file");
}

TEST(OrphanLockScan, LinksInsideTheRootAreFollowedOnce) {
    TempDir dir;
    write_lock(dir.path() / "real", 0, 0);
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
    std::vector<fs::path> found;
    ASSERT_TRUE(collect_lock_files(dir.path(), found));
    ASSERT_EQ(found.size(), 1u);  // through whichever of the two names was listed first
    EXPECT_TRUE(found[0] == dir.path() / "real" / ".pipeline.lock" || found[0] == dir.path() / "alias" / ".pipeline.lock");
}
