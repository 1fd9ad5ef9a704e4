#include "velmora/runtime/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>

#include "../src/flock_guard.hpp"
#include "runtime_test_support.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/runtime/error_report.hpp"

using namespace velmora::runtime;
using namespace velmora::runtime::testing;
using velmora::core::ErrorKind;

namespace {

const std::uint32_t kMe = static_cast<std::uint32_t>(::getpid());

std::string lock_text(std::uint32_t pid, const std::string& video, const std::string& extra = "") {
    return "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"started_at\": 1700000000.25,\n  \"video\": \"" + video +
           "\",\n  \"hostname\": \"elsewhere\"" + extra + "\n}";
}

LockInfo read_back(const fs::path& dir) {
    auto info = read_lock_info(dir);
    EXPECT_TRUE(info && *info) << (info ? "no lock" : info.error().display());
    return info && *info ? **info : LockInfo{};
}

// Child that takes the lock, reports 'R' (or 'L' when refused), then holds it until told to go.
int hold_lock(Child& self, const fs::path& dir, const std::string& video) {
    auto lock = acquire_pipeline_lock(dir, video, false);
    self.tell(lock ? 'R' : 'L');
    if (!lock) return 1;
    self.await();
    return 0;
}

// What a lock file is, to tell that nobody touched it: its bytes, its inode and its change time.
struct PipelineLockFileState {
    std::optional<std::string> text;
    std::optional<std::string> link;
    ino_t inode = 0;
    timespec changed{};
    bool operator==(const PipelineLockFileState& other) const {
        return text == other.text && link == other.link && inode == other.inode &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

PipelineLockFileState pipeline_lock_file_state(const fs::path& path) {
    PipelineLockFileState state;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return state;
    state.inode = st.st_ino;
    state.changed = st.st_ctim;
    if (S_ISLNK(st.st_mode)) state.link = fs::read_symlink(path).string();
    else state.text = read_file(path);
    return state;
}

}  // namespace

TEST(PipelineLock, WritesTheCurrentProcessAndReleasesOnScopeEnd) {
    TempDir dir;
    ScopedEnv host("HOSTNAME", "build-host");
    const auto work = dir.path() / "out" / "ep01_output";
    {
        auto lock = acquire_pipeline_lock(work, "/videos/ep01.mp4", false);
        ASSERT_TRUE(lock) << lock.error().display();
        EXPECT_EQ(lock->path(), work / ".pipeline.lock");
        EXPECT_EQ(lock->pid(), kMe);
        const auto text = read_file(work / ".pipeline.lock");
        EXPECT_TRUE(text.starts_with("{\n  \"pid\": " + std::to_string(kMe) + ",\n  \"started_at\": ")) << text;
        EXPECT_TRUE(text.ends_with(",\n  \"video\": \"/videos/ep01.mp4\",\n  \"hostname\": \"build-host\"\n}")) << text;
        EXPECT_NEAR(read_back(work).started_at, velmora::core::now_unix_seconds(), 60.0);
        // Only the lock itself is left in the folder: no temp file.
        EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
    }
    EXPECT_FALSE(fs::exists(work / ".pipeline.lock"));
}

TEST(PipelineLock, ExistingLocksAreRefusedOrTakenOver) {
    struct Case {
        const char* name;
        std::uint32_t pid;
        bool force;
        bool taken;
    };
    const std::uint32_t dead = dead_pid();
    const Case cases[] = {
        {"own pid, no force", kMe, false, false},
        {"own pid, force", kMe, true, true},
        {"pid 0", 0, false, true},
        {"dead pid", dead, false, true},
        {"pid beyond any process", UINT32_MAX, false, true},
        {"pid of init, no force", 1, false, false},
        {"pid of init, force", 1, true, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / ".pipeline.lock", lock_text(c.pid, "/videos/old.mp4", ",\n  \"note\": \"extra\""));
        auto lock = acquire_pipeline_lock(dir.path(), "/videos/new.mp4", c.force);
        if (c.taken) {
            ASSERT_TRUE(lock) << c.name << ": " << lock.error().display();
            const auto info = read_back(dir.path());
            EXPECT_EQ(info.pid, kMe) << c.name;
            EXPECT_EQ(info.video, "/videos/new.mp4") << c.name;
            EXPECT_EQ(read_file(dir.path() / ".pipeline.lock").find("note"), std::string::npos) << c.name;
        } else {
            ASSERT_FALSE(lock) << c.name;
            EXPECT_EQ(lock.error().kind, ErrorKind::Message);
            // The recorded video, not the caller's.
            EXPECT_EQ(lock.error().display(), "pipeline locked by pid " + std::to_string(c.pid) + " for /videos/old.mp4");
            EXPECT_EQ(read_back(dir.path()).video, "/videos/old.mp4") << c.name;
        }
    }
}

TEST(PipelineLock, UnreadableLockBlocksEvenWithForceAndStaysUnchanged) {
    const std::string bad[] = {
        "{\"pid\": 5}",
        "not json",
        "",
        "{\"pid\": 5.0, \"started_at\": 1, \"video\": \"v\", \"hostname\": \"h\"}",
        "{\"pid\": -1, \"started_at\": 1, \"video\": \"v\", \"hostname\": \"h\"}",
        "{\"pid\": 4294967296, \"started_at\": 1, \"video\": \"v\", \"hostname\": \"h\"}",
        "{\"pid\": 5, \"started_at\": \"1\", \"video\": \"v\", \"hostname\": \"h\"}",
        "{\"pid\": 5, \"pid\": 6, \"started_at\": 1, \"video\": \"v\", \"hostname\": \"h\"}",
        "[1, 2]",
    };
    for (const auto& text : bad) {
        for (bool force : {false, true}) {
            TempDir dir;
            write_file(dir.path() / ".pipeline.lock", text);
            auto lock = acquire_pipeline_lock(dir.path(), "/v.mp4", force);
            ASSERT_FALSE(lock) << text;
            EXPECT_EQ(lock.error().kind, ErrorKind::Json) << text;
            EXPECT_EQ(lock.error().path, dir.path() / ".pipeline.lock") << text;
            EXPECT_NE(lock.error().display().find(".pipeline.lock"), std::string::npos);
            EXPECT_EQ(read_file(dir.path() / ".pipeline.lock"), text);
        }
    }
}

// Where the lock is claimed by an exclusive create (no no-replace rename, no hard links), a writer
// killed while filling it leaves a file that names nobody. Refused while it may still be filled (the
// test above); once it has stood unchanged past a short grace it is taken over, `force` or not. A
// folder at the name is no such leftover and still refuses.
TEST(PipelineLock, UnreadableLockLeftStandingIsTakenOver) {
    const std::string leftovers[] = {"", "{\n  \"pid\": 12", "not json", "{\"pid\": 5}", "{\"video\": \"\xff\xfe\"}"};
    for (const auto& text : leftovers) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "\"" << text << "\", force " << force);
            TempDir dir;
            const auto path = dir.path() / ".pipeline.lock";
            write_file(path, text);
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(30));
            ::testing::internal::CaptureStderr();
            auto lock = acquire_pipeline_lock(dir.path(), "/v.mp4", force);
            const std::string err = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(lock) << lock.error().display();
            EXPECT_EQ(read_back(dir.path()).pid, kMe);
            EXPECT_EQ(err, "warning: " + path.string() +
                               " is not a readable pipeline lock and has not changed for 10 s; taken over\n");
        }
    }

    TempDir dir;
    const auto path = dir.path() / ".pipeline.lock";
    fs::create_directory(path);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto lock = acquire_pipeline_lock(dir.path(), "/v.mp4", true);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().path, path);
    EXPECT_TRUE(fs::is_directory(path));
}

// While another process keeps the work folder's flock, a live run is taking or releasing the lock
// (on a slow disk its file may still be half written): nothing in the folder may be judged stale.
// Refused as locked, `force` or not, with the file left exactly as it was; once the folder lock is
// free the same leftover is taken over as usual.
TEST(PipelineLock, FolderLockHeldElsewhereRefusesEvenWithForce) {
    using velmora::runtime::detail::FlockGuard;
    ScopedEnv wait("VELMORA_TEST_FOLDER_LOCK_WAIT_MS", "50");
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no lock file
        bool dangling_link = false;
    };
    const Case cases[] = {
        {"empty, past the grace", std::string()},
        {"half written, past the grace", std::string("{\n  \"pid\": 12")},
        {"dead owner", lock_text(dead_pid(), "/videos/old.mp4")},
        {"live owner", lock_text(1, "/videos/old.mp4")},
        {"no lock file", std::nullopt},
        {"link to nowhere", std::nullopt, true},
    };
    for (const auto& c : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", force " << force);
            TempDir dir;
            const auto path = dir.path() / ".pipeline.lock";
            if (c.text) {
                write_file(path, *c.text);
                fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(30));
            }
            if (c.dangling_link) fs::create_symlink(dir.path() / "gone", path);
            const auto before = pipeline_lock_file_state(path);

            // Its own open of the folder: flock locks belong to the open file, so this one
            // excludes the acquirer's as another process would.
            FlockGuard taker(dir.path(), FlockGuard::Target::Folder, std::chrono::seconds(1));
            ASSERT_TRUE(taker.held());
            ::testing::internal::CaptureStderr();
            auto lock = acquire_pipeline_lock(dir.path(), "/videos/new.mp4", force);
            const std::string err = ::testing::internal::GetCapturedStderr();
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().kind, ErrorKind::Message);
            EXPECT_EQ(lock.error().display(), "pipeline locked: another run is taking or releasing " + path.string() +
                                                  " (its folder lock was still held after 0.05 s)");
            EXPECT_EQ(error_artifact_from_error(lock.error(), "process").code, ErrorCode::PipelineLocked);
            EXPECT_EQ(err, "");
            EXPECT_TRUE(pipeline_lock_file_state(path) == before);
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                      c.text || c.dangling_link ? 1 : 0);
        }
    }

    TempDir dir;
    write_file(dir.path() / ".pipeline.lock", "");
    fs::last_write_time(dir.path() / ".pipeline.lock", fs::file_time_type::clock::now() - std::chrono::seconds(30));
    ::testing::internal::CaptureStderr();
    auto lock = acquire_pipeline_lock(dir.path(), "/videos/new.mp4", false);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(read_back(dir.path()).pid, kMe);
}

// A link to nowhere reads as no lock at all, so it is no obstacle either.
TEST(PipelineLock, DanglingLinkIsNoLock) {
    TempDir dir;
    fs::create_symlink(dir.path() / "gone" / "old.lock", dir.path() / ".pipeline.lock");
    auto lock = acquire_pipeline_lock(dir.path(), "/v.mp4", false);
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_FALSE(fs::is_symlink(dir.path() / ".pipeline.lock"));
    EXPECT_EQ(read_back(dir.path()).pid, kMe);
}

// The lock is written to a temp name first; a link planted there is replaced, never written through.
TEST(PipelineLock, LinkAtTheTempNameIsNotWrittenThrough) {
    TempDir dir;
    write_file(dir.path() / "outside.txt", "keep me");
    fs::create_symlink(dir.path() / "outside.txt", velmora::core::temp_path_for(lock_path(dir.path())));
    auto lock = acquire_pipeline_lock(dir.path(), "/v.mp4", false);
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(read_file(dir.path() / "outside.txt"), "keep me");
    EXPECT_EQ(read_back(dir.path()).pid, kMe);
    EXPECT_FALSE(fs::exists(fs::symlink_status(velmora::core::temp_path_for(lock_path(dir.path())))));
}

TEST(PipelineLock, WorkDirThatCannotBeCreatedIsAnIoErrorNamingIt) {
    TempDir dir;
    write_file(dir.path() / "blocker", "x");
    auto lock = acquire_pipeline_lock(dir.path() / "blocker" / "work", "/v.mp4", false);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, ErrorKind::Io);
    EXPECT_EQ(lock.error().path, dir.path() / "blocker" / "work");
}

TEST(PipelineLock, LiveHelperRefusesUntilKilledThenIsTakenOver) {
    TempDir dir;
    Child helper([&](Child& self) { return hold_lock(self, dir.path(), "/videos/helper.mp4"); });
    ASSERT_EQ(helper.hear(), 'R');

    auto refused = acquire_pipeline_lock(dir.path(), "/videos/mine.mp4", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "pipeline locked by pid " + std::to_string(helper.pid()) + " for /videos/helper.mp4");
    EXPECT_EQ(read_back(dir.path()).pid, static_cast<std::uint32_t>(helper.pid()));

    helper.kill9();
    // Ended but not reaped yet (as an orphan may stay for a while): already dead.
    const auto zombie = [&] {
        std::ifstream stat("/proc/" + std::to_string(helper.pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.find(") Z ") != std::string::npos;
    };
    for (int i = 0; i < 3000 && !zombie(); ++i) ::usleep(1000);
    ASSERT_TRUE(zombie());
    EXPECT_FALSE(pid_is_alive(static_cast<std::uint32_t>(helper.pid())));
    EXPECT_EQ(helper.wait(), 128 + SIGKILL);
    EXPECT_FALSE(pid_is_alive(static_cast<std::uint32_t>(helper.pid())));
    // The dead helper never released its lock: it is stale now and taken over.
    EXPECT_EQ(read_back(dir.path()).pid, static_cast<std::uint32_t>(helper.pid()));
    auto taken = acquire_pipeline_lock(dir.path(), "/videos/mine.mp4", false);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(read_back(dir.path()).pid, kMe);
}

TEST(PipelineLock, ForceTakesOverALiveOwnerWhoseGuardThenLeavesItAlone) {
    TempDir dir;
    Child helper([&](Child& self) { return hold_lock(self, dir.path(), "/videos/helper.mp4"); });
    ASSERT_EQ(helper.hear(), 'R');
    {
        auto forced = acquire_pipeline_lock(dir.path(), "/videos/mine.mp4", true);
        ASSERT_TRUE(forced) << forced.error().display();
        EXPECT_EQ(read_back(dir.path()).pid, kMe);

        helper.say('g');  // the helper's guard goes out of scope
        EXPECT_EQ(helper.wait(), 0);
        const auto info = read_back(dir.path());
        EXPECT_EQ(info.pid, kMe);
        EXPECT_EQ(info.video, "/videos/mine.mp4");
    }
    EXPECT_FALSE(fs::exists(dir.path() / ".pipeline.lock"));
}

TEST(PipelineLock, GuardDeletesOnlyItsOwnLock) {
    TempDir dir;
    {
        auto lock = acquire_pipeline_lock(dir.path(), "/v.mp4", false);
        ASSERT_TRUE(lock);
        write_file(dir.path() / ".pipeline.lock", lock_text(1, "/other.mp4"));  // another run wrote over it
    }
    EXPECT_EQ(read_back(dir.path()).pid, 1u);

    TempDir dir2;
    {
        auto lock = acquire_pipeline_lock(dir2.path(), "/v.mp4", false);
        ASSERT_TRUE(lock);
        fs::remove(dir2.path() / ".pipeline.lock");  // deleted by hand: the guard has nothing to do
    }
    EXPECT_FALSE(fs::exists(dir2.path() / ".pipeline.lock"));

    TempDir dir3;
    {
        auto lock = acquire_pipeline_lock(dir3.path(), "/v.mp4", false);
        ASSERT_TRUE(lock);
        write_file(dir3.path() / ".pipeline.lock", "garbage");  // unreadable now: left in place
        auto moved = std::move(*lock);
        EXPECT_EQ(moved.pid(), kMe);
    }
    EXPECT_EQ(read_file(dir3.path() / ".pipeline.lock"), "garbage");
}

TEST(PipelineLock, ReleaseReportsWhatItDid) {
    TempDir dir;
    const auto path = dir.path() / ".pipeline.lock";
    auto none = release_pipeline_lock(path, true, kMe);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    write_file(path, lock_text(1, "/v.mp4"));
    auto foreign = release_pipeline_lock(path, true, kMe);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(*foreign);
    EXPECT_TRUE(fs::exists(path));

    auto any = release_pipeline_lock(path, false, kMe);
    ASSERT_TRUE(any);
    EXPECT_TRUE(*any);
    EXPECT_FALSE(fs::exists(path));

    write_file(path, "{}");
    auto broken = release_pipeline_lock(path, false, kMe);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::Json);
    EXPECT_TRUE(fs::exists(path));
}

// Two processes released at once for a free lock, and for a stale one: exactly one may win.
TEST(PipelineLock, RacingProcessesNeverBothWin) {
    for (bool stale : {false, true}) {
        for (int round = 0; round < 40; ++round) {
            TempDir dir;
            if (stale) write_file(dir.path() / ".pipeline.lock", lock_text(dead_pid(), "/old.mp4"));
            const auto contender = [&](Child& self) {
                if (self.await() != 's') return 3;
                auto lock = acquire_pipeline_lock(dir.path(), "/race.mp4", false);
                const bool locked_out = !lock && lock.error().display().starts_with("pipeline locked by pid ");
                self.tell(lock ? 'W' : locked_out ? 'L' : 'E');
                self.await();  // hold a won lock until the other side has tried
                return 0;
            };
            Child a(contender), b(contender);
            a.say('s');
            b.say('s');
            const char ra = a.hear(), rb = b.hear();
            EXPECT_TRUE((ra == 'W' && rb == 'L') || (ra == 'L' && rb == 'W'))
                << (stale ? "stale" : "free") << " round " << round << ": " << ra << rb;
            const auto winner = ra == 'W' ? a.pid() : b.pid();
            EXPECT_EQ(read_back(dir.path()).pid, static_cast<std::uint32_t>(winner));
            a.say('g');
            b.say('g');
            EXPECT_EQ(a.wait(), 0);
            EXPECT_EQ(b.wait(), 0);
            EXPECT_FALSE(fs::exists(dir.path() / ".pipeline.lock")) << "the winner's guard releases";
        }
    }
}

// The folder lock that serialises takeovers really excludes another process on this file system.
TEST(PipelineLock, FolderLockExcludesAnotherProcess) {
    using velmora::runtime::detail::FlockGuard;
    TempDir dir;
    Child holder([&](Child& self) {
        FlockGuard guard(dir.path(), FlockGuard::Target::Folder, std::chrono::seconds(1));
        self.tell(guard.held() ? 'H' : 'N');
        self.await();
        return 0;
    });
    ASSERT_EQ(holder.hear(), 'H');
    EXPECT_FALSE(FlockGuard(dir.path(), FlockGuard::Target::Folder, std::chrono::milliseconds(20)).held());
    holder.say('g');
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(FlockGuard(dir.path(), FlockGuard::Target::Folder, std::chrono::milliseconds(20)).held());
}

TEST(PidIsAlive, KillZeroDecides) {
    EXPECT_FALSE(pid_is_alive(0));
    EXPECT_TRUE(pid_is_alive(kMe));
    EXPECT_TRUE(pid_is_alive(1));
    EXPECT_FALSE(pid_is_alive(dead_pid()));
    // Values that kill() would read as process groups are no process.
    EXPECT_FALSE(pid_is_alive(UINT32_MAX));
    EXPECT_FALSE(pid_is_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
}

TEST(LocalHostname, LookupOrder) {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    const std::string system = buf[0] ? buf : "?";
    struct Case {
        std::optional<std::string> hostname, computername;
        std::string expected;
    };
    const Case cases[] = {
        {"host-a", "pc-b", "host-a"},
        {"", "pc-b", ""},  // set but empty still counts
        {std::nullopt, "pc-b", "pc-b"},
        {std::string("\xff\xfe"), "pc-b", "pc-b"},  // not valid UTF-8: as if unset
        {std::nullopt, std::nullopt, system},
    };
    for (const auto& c : cases) {
        ScopedEnv h("HOSTNAME", c.hostname);
        ScopedEnv p("COMPUTERNAME", c.computername);
        EXPECT_EQ(local_hostname(), c.expected);
    }
}
