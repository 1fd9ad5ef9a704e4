#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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
