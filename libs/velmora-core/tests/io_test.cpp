#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velmora/core/interrupt.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora::core;

namespace {

using velmora::testsupport::read_file;
using velmora::testsupport::TempDir;
using velmora::testsupport::write_file;

}  // namespace

TEST(AtomicWrite, CreatesParentsAndLeavesNoTemp) {
    TempDir dir;
    const auto target = dir.path() / "a" / "b" / "c.json";
    Json doc = {{"b", 1}, {"a", "中文"}, {"n", 3.0}};
    ASSERT_TRUE(atomic_write_json(target, doc));
    EXPECT_EQ(read_file(target), "{\n  \"a\": \"中文\",\n  \"b\": 1,\n  \"n\": 3.0\n}");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, TempNameAndFailuresKeepOldTarget) {
    const auto pid = std::to_string(::getpid());
    EXPECT_EQ(temp_path_for("/w/x/usage.json"), fs::path("/w/x/.usage.json." + pid + ".tmp"));
    EXPECT_EQ(temp_path_for("/w/x/.."), fs::path("/w/x/.velmora." + pid + ".tmp"));

    TempDir dir;
    // A folder where the parent should be: the error names that parent, nothing is written.
    write_file(dir.path() / "blocker", "x");
    auto r = atomic_write(dir.path() / "blocker" / "f.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, dir.path() / "blocker");

    // A folder at the target: the rename fails, the folder stays and the error names the target.
    fs::create_directories(dir.path() / "target.json" / "inner");
    r = atomic_write(dir.path() / "target.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().path, dir.path() / "target.json");
    EXPECT_TRUE(fs::is_directory(dir.path() / "target.json" / "inner"));
}

TEST(AtomicWrite, ModeOption) {
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir.path() / ".env", "A=1\n", {.mode = 0600}));
    EXPECT_EQ(fs::status(dir.path() / ".env").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ReadJson, ErrorsNameTheFile) {
    TempDir dir;
    struct Case {
        std::string name, bytes;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"bom.json", "\xEF\xBB\xBF{}", ErrorKind::Json},
        {"blank.json", " \n\t", ErrorKind::Json},
        {"garbage.json", "{} x", ErrorKind::Json},
        {"nul-padded.json", std::string("{}\0\0\0", 5), ErrorKind::Json},  // as left by a crash mid-write
        {"latin1.json", "{\"a\": \"\xe9\"}", ErrorKind::Io},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / c.name, c.bytes);
        auto r = read_json_checked(dir.path() / c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().path, dir.path() / c.name);
        EXPECT_NE(r.error().display().find(c.name), std::string::npos);
    }
    auto latin = read_json_checked(dir.path() / "latin1.json");
    EXPECT_EQ(latin.error().io.kind, IoKind::InvalidData);
}

TEST(ReadJson, OptionalAndShape) {
    TempDir dir;
    auto missing = read_json_optional(dir.path() / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto folder = read_json_optional(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::Io);

    write_file(dir.path() / "list.json", "[1, 2]");
    auto shaped = read_json_as<int>(dir.path() / "list.json", [](const Json& j) -> std::expected<int, std::string> {
        if (!j.is_object()) return std::unexpected("invalid type: sequence, expected a map");
        return 1;
    });
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error().display(), "JSON error at " + (dir.path() / "list.json").string() +
                                            ": invalid type: sequence, expected a map");
}

TEST(AtomicWrite, OutputParsesWithIndependentReader) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    Json doc = {{"zh", "拉片"}, {"f", 0.1}, {"e", 1e-7}, {"big", 1e300}, {"ctl", "\x1f\t"}, {"list", {1, {{"x", nullptr}}}}};
    ASSERT_TRUE(atomic_write_json(dir.path() / "d.json", doc));
    const std::string cmd = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                            "assert d[\"zh\"]==\"拉片\" and d[\"e\"]==1e-7 and d[\"big\"]==1e300' " +
                            (dir.path() / "d.json").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Two processes rewrite one target in a loop while a third reads: the reader must only ever see a
// whole, valid document, never a missing file.
TEST(AtomicWrite, ConcurrentWritersNeverExposePartialFile) {
    TempDir dir;
    const auto target = dir.path() / "shared.json";
    ASSERT_TRUE(atomic_write_json(target, Json{{"writer", 0}, {"pad", std::string(50000, 'x')}}));
    std::vector<pid_t> writers;
    for (int w = 1; w <= 2; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < 300; ++i) {
                Json doc = {{"writer", w}, {"i", i}, {"pad", std::string(50000 + i, 'a' + w)}};
                if (!atomic_write_json(target, doc)) ::_exit(1);
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    int reads = 0, bad = 0;
    for (;;) {
        int status = 0;
        bool all_done = true;
        for (auto pid : writers)
            if (::waitpid(pid, &status, WNOHANG) == 0) all_done = false;
        auto r = read_json_checked(target);
        ++reads;
        if (!r || !(*r).contains("writer")) ++bad;
        if (all_done || reads > 200000) break;
    }
    for (auto pid : writers) ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

TEST(ReadFile, RefusesWhatIsNotARegularFileAndStopsAtTheCap) {
    TempDir dir;
    // A FIFO with no writer: an error naming it at once, never a wait.
    const auto fifo = dir.path() / "progress.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A lock or price file linked to an endless device.
    const auto zero = dir.path() / ".pipeline.lock";
    fs::create_symlink("/dev/zero", zero);

    struct Case {
        fs::path path;
        std::size_t cap;
        std::string text;
    };
    const std::vector<Case> cases = {
        {fifo, kDocumentReadCap, "not a regular file"},
        {zero, kDocumentReadCap, "not a regular file"},
        {"/dev/null", kDocumentReadCap, "not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = read_file_bytes(c.path, c.cap);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().path, c.path);
        EXPECT_EQ(r.error().display(), "I/O error at " + c.path.string() + ": " + c.text);
        EXPECT_FALSE(read_json_checked(c.path)) << c.path;
    }

    // Over the caller's cap: the error names the file and the cap; at the cap the file is read.
    write_file(dir.path() / "big.json", std::string(100, ' ') + "{}");
    auto over = read_text_file(dir.path() / "big.json", 101);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(),
              "I/O error at " + (dir.path() / "big.json").string() + ": file is larger than the limit of 101 bytes");
    auto exact = read_file_bytes(dir.path() / "big.json", 102);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 102u);
    EXPECT_GE(kDocumentReadCap, std::size_t{256} << 20);
}

// Temp files left in a folder other than the documents themselves.
static std::vector<std::string> stray_temps(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    return out;
}

TEST(AtomicWrite, LinkPlantedAtTheTempNameIsNeverFollowed) {
    TempDir dir;
    const auto target = dir.path() / "runs.json";
    const auto victim = dir.path() / "victim.txt";
    write_file(victim, "keep me");
    for (const bool dangling : {false, true}) {
        const fs::path link_target = dangling ? dir.path() / "nowhere" : victim;
        fs::create_symlink(link_target, temp_path_for(target));
        ASSERT_TRUE(atomic_write(target, "[]"));
        EXPECT_EQ(read_file(victim), "keep me");
        EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(read_file(target), "[]");
        EXPECT_TRUE(stray_temps(dir.path()).empty());
    }
}

TEST(AtomicWrite, FailedRenameRemovesTheTemp) {
    TempDir dir;
    fs::create_directories(dir.path() / "target.json" / "inner");
    ASSERT_FALSE(atomic_write(dir.path() / "target.json", "{}"));
    EXPECT_TRUE(stray_temps(dir.path()).empty());
}

// A small tmpfs in a private mount namespace: the write runs out of space half way.
TEST(AtomicWrite, FullDiskKeepsTheOldDocumentAndLeavesNoTemp) {
    TempDir dir;
    const auto mnt = dir.path() / "small";
    fs::create_directories(mnt);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(77);
        if (!atomic_write(mnt / ".env", "OLD=1\n")) ::_exit(1);
        auto r = atomic_write(mnt / ".env", std::string(1 << 20, 'x'));
        if (r) ::_exit(2);
        if (r.error().path != temp_path_for(mnt / ".env")) ::_exit(3);
        if (read_file(mnt / ".env") != "OLD=1\n") ::_exit(4);
        if (!stray_temps(mnt).empty()) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a small tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Ctrl-C while a large document is being written: the engine ends with 130 and no temp file stays.
TEST(AtomicWrite, InterruptRemovesTempFilesOfWritesInProgress) {
    TempDir dir;
    const auto target = dir.path() / "runs.json";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!start_interrupt_watch()) ::_exit(98);
        const std::string big(16 << 20, 'x');
        for (int i = 0; i < 10000; ++i) (void)atomic_write(target, big);
        ::_exit(97);
    }
    // Wait (bounded) until a write is under way, then interrupt it.
    const auto temp = dir.path() / (".runs.json." + std::to_string(pid) + ".tmp");
    for (int i = 0; i < 2000 && !fs::exists(temp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(stray_temps(dir.path()).empty());
}

// Processes and threads claim names of one stem at the same moment: every write keeps a name of
// its own, so none is lost, and nothing stays behind but the written files.
TEST(AtomicWriteNew, ConcurrentClaimersEachGetAFreeName) {
    TempDir dir;
    const auto folder = dir.path() / "candidates";
    const auto name_at = [&](unsigned n) {
        return folder / (n == 0 ? std::string("100_demo.md") : "100_demo_" + std::to_string(n) + ".md");
    };
    constexpr int kProcesses = 4, kThreads = 3, kEach = 8;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte;
            (void)!::read(go[0], &byte, 1);  // returns when the parent closes its end: all start together
            std::vector<std::thread> threads;
            std::atomic<int> failed{0};
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i)
                        if (!atomic_write_new(name_at, 1000, fmt::format("p{} t{} i{}", p, t, i))) ++failed;
                });
            for (auto& th : threads) th.join();
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::string> contents, names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
        contents.insert(read_file(e.path()));
    }
    constexpr unsigned kTotal = kProcesses * kThreads * kEach;
    EXPECT_EQ(contents.size(), kTotal);
    EXPECT_EQ(names.size(), kTotal);
    for (unsigned n = 0; n < kTotal; ++n) EXPECT_TRUE(names.count(name_at(n).filename().string())) << n;
}

// A name taken by anything (a dangling link too) is skipped and left alone; when every name is
// taken the write fails and leaves no temp file.
TEST(AtomicWriteNew, TakenNamesAreSkippedAndNeverFollowed) {
    TempDir dir;
    const auto name_at = [&](unsigned n) { return dir.path() / ("b" + std::to_string(n) + ".json"); };
    write_file(name_at(0), "first");
    fs::create_symlink(dir.path() / "elsewhere", name_at(1));
    fs::create_directory(name_at(2));
    auto written = atomic_write_new(name_at, 4, "new");
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, name_at(3));
    EXPECT_EQ(read_file(name_at(3)), "new");
    EXPECT_EQ(read_file(name_at(0)), "first");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

    auto full = atomic_write_new(name_at, 4, "more");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().io.kind, IoKind::AlreadyExists);
    EXPECT_TRUE(stray_temps(dir.path()).empty());
}

// Moves only to a free name: the content and permission bits arrive and the source goes; a name
// taken by anything (a dangling link too) is left alone, and so is the source.
TEST(RenameNoReplace, MovesOnlyToAFreeName) {
    TempDir dir;
    const auto source = dir.path() / "index.json";
    write_file(source, "{\"runs\": ");
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    write_file(dir.path() / "taken-file", "mine");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "taken-link");
    fs::create_directory(dir.path() / "taken-folder");
    for (const char* taken : {"taken-file", "taken-link", "taken-folder"}) {
        auto moved = rename_no_replace(source, dir.path() / taken);
        ASSERT_TRUE(moved) << taken << ": " << moved.error().display();
        EXPECT_FALSE(*moved) << taken;
    }
    EXPECT_EQ(read_file(source), "{\"runs\": ");
    EXPECT_EQ(read_file(dir.path() / "taken-file"), "mine");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    const auto kept = dir.path() / "index.json.corrupt-1";
    auto moved = rename_no_replace(source, kept);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_TRUE(*moved);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(kept), "{\"runs\": ");
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

namespace {

// This test binary again, in a child whose environment also holds `extra`; its output goes to `out`.
int run_io_test_child(const std::vector<std::string>& args, const std::vector<std::string>& extra, const fs::path& out) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> words{self};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// Some FUSE mounts (a network share, exFAT) have neither no-replace renames nor hard links. A child
// that meets both refused, for each way link() says so, passes the claim tests above all the same,
// and the refusals it logged show it really went the exclusive-create way.
TEST(RenameNoReplace, NamesAreStillClaimedOnceWithoutNoReplaceRenamesOrHardLinks) {
    for (const char* refusal : {"EPERM", "EOPNOTSUPP", "ENOSYS"}) {
        SCOPED_TRACE(refusal);
        TempDir dir;
        const auto refused = dir.path() / "refused.log";
        const auto out = dir.path() / "child.out";
        const int code = run_io_test_child(
            {"--gtest_filter=AtomicWriteNew.*:RenameNoReplace.MovesOnlyToAFreeName"},
            {"LD_PRELOAD=" VELMORA_NO_HARD_LINKS_SHIM, std::string("VELMORA_TEST_LINK_ERRNO=") + refusal,
             "VELMORA_TEST_SHIM_LOG=" + refused.string()},
            out);
        const std::string output = read_file(out);
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
        const std::string log = read_file(refused);
        EXPECT_NE(log.find("renameat2 "), std::string::npos) << log.substr(0, 500);
        EXPECT_NE(log.find("\nlink "), std::string::npos) << log.substr(0, 500);
    }
}
