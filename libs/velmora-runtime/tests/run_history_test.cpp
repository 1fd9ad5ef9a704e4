/*
 * Exercises a run history kept as a JSON array on disk, through real files in temp folders and,
 * where locking matters, forked processes. An append takes the lock beside the history, reads the
 * old records, removes those with the same output_dir, puts the new one in front, cuts the list at
 * 500 and writes it back. Tests compare what the append returns, what stored() finds on disk and
 * what list_runs() reports. Failure cases also check that the previous history survives unchanged
 * or is kept aside.
 */
#include "velmora/runtime/run_history.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "runtime_test_support.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"

using namespace velmora::runtime;
using namespace velmora::runtime::testing;
using velmora::core::Json;

namespace {

// The run_id is derived from output_dir, so an expected list of ids shows which folders survived.
Json rec(const std::string& output_dir, const std::string& finished_at) {
    return Json{{"output_dir", output_dir}, {"finished_at", finished_at}, {"run_id", "id-" + output_dir}};
}

// A history of `n` records, newest first, finished on distinct days of 2025.
void seed(const fs::path& path, int n) {
    Json list = Json::array();
    // The time falls by one millisecond per record: i = 0 gives 59.999 and i = 499 gives 59.500.
    // The list is therefore already in newest-first order, and the highest index is the oldest
    // record.
    for (int i = 0; i < n; ++i) list.push_back(rec("/old/" + std::to_string(i), fmt::format("2025-01-01T00:00:{:02}.{:03}+00:00", 59 - i / 1000, 999 - i % 1000)));
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(velmora::core::atomic_write_json(path, list));
}

// A record without a run_id shows up as "?", so it still takes its place in the compared order.
std::vector<std::string> ids(const std::vector<Json>& runs) {
    std::vector<std::string> v;
    for (const auto& r : runs) v.push_back(r.value("run_id", std::string("?")));
    return v;
}

// Reads the array as it lies on disk, without the sorting that list_runs applies. A failed read
// gives an empty list, so the caller's size check fails too.
std::vector<Json> stored(const fs::path& path) {
    auto doc = velmora::core::read_json_checked(path);
    EXPECT_TRUE(doc && doc->is_array());
    return doc ? std::vector<Json>(doc->begin(), doc->end()) : std::vector<Json>{};
}

}  // namespace

TEST(RunHistory, AppendCapsAtFiveHundredAndPutsTheNewRecordFirst) {
    // With 499 records the new one makes exactly 500 and nothing is dropped. With 500 it makes
    // 501, and /old/499 has to go. Both runs therefore end with /old/498.
    for (int existing : {499, 500}) {
        TempDir dir;
        const auto path = dir.path() / "runs.json";
        seed(path, existing);
        auto r = append_run_record(rec("/new", "2020-01-01T00:00:00+00:00"), path);  // oldest text, still first
        ASSERT_TRUE(r) << r.error().display();
        const auto runs = stored(path);
        ASSERT_EQ(runs.size(), 500u) << existing;
        EXPECT_EQ(runs.front()["output_dir"], "/new");
        EXPECT_EQ(runs.back()["output_dir"], "/old/498") << "only the oldest beyond the cap is dropped";
    }
}

TEST(RunHistory, DedupByOutputDirAndFillOnlyAbsentKeys) {
    TempDir dir;
    const auto path = dir.path() / "runs.json";
    // Two records share /w/a, so the append below has to remove more than the first match.
    Json list = Json::array();
    list.push_back(rec("/w/a", "2026-01-01T00:00:00+08:00"));
    list.push_back(Json{{"output_dir", "/w/a"}, {"run_id", "dup2"}});
    list.push_back(rec("/W/A", "2026-01-02T00:00:00+08:00"));  // differs in case: kept
    list.push_back(Json{{"run_id", "no-dir"}});
    list.push_back(42);  // not an object: dropped
    ASSERT_TRUE(velmora::core::atomic_write_json(path, list));

    // The null is deliberate: a key that is present counts as given, even without a value, and
    // must not be filled in.
    Json mine = {{"output_dir", "/w/a"}, {"run_id", "ABC"}, {"recorded_at_unix", nullptr}};
    auto r = append_run_record(mine, path);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["run_id"], "ABC");
    EXPECT_TRUE((*r)["recorded_at_unix"].is_null());
    EXPECT_TRUE((*r)["finished_at"].is_string());
    // Both /w/a records gave way to the new one. The record without an output_dir matches nothing
    // and stays.
    EXPECT_EQ(ids(stored(path)), (std::vector<std::string>{"ABC", "id-/W/A", "no-dir"}));

    // An empty output_dir removes nothing; missing keys are filled in.
    auto e = append_run_record(Json{{"output_dir", ""}}, path);
    ASSERT_TRUE(e);
    // A generated run_id has 12 characters, the same length that the run record tests expect.
    EXPECT_EQ((*e)["run_id"].get<std::string>().size(), 12u);
    EXPECT_TRUE((*e)["recorded_at_unix"].is_number_float());
    // Three records were stored before, and the empty output_dir did not match the record that has
    // none, so the count rises to four.
    EXPECT_EQ(stored(path).size(), 4u);

    // A record has to be a JSON object; an array is refused with an error.
    EXPECT_FALSE(append_run_record(Json::array(), path));
}

// Order comes from comparing time values as text, largest first, and records with equal keys keep
// their stored order.
TEST(RunHistory, NewestFirstByTextKeyStable) {
    TempDir dir;
    const auto path = dir.path() / "runs.json";
    Json list = Json::array();
    list.push_back(Json{{"run_id", "neither"}});
    list.push_back(Json{{"run_id", "jan2"}, {"finished_at", "2026-01-02T10:00:00+08:00"}});
    list.push_back(Json{{"run_id", "jan3"}, {"finished_at", "2026-01-03T09:00:00+08:00"}});
    list.push_back(Json{{"run_id", "started"}, {"started_at", "2026-01-02T12:00:00+08:00"}});
    // The null finished_at does not fall back to started_at. If it did, "2099" would put this
    // record at the top instead of at the end.
    list.push_back(Json{{"run_id", "null-finish"}, {"finished_at", nullptr}, {"started_at", "2099"}});
    list.push_back(Json{{"run_id", "number"}, {"finished_at", 12}});
    list.push_back(Json{{"run_id", "jan3-twin"}, {"finished_at", "2026-01-03T09:00:00+08:00"}});
    ASSERT_TRUE(velmora::core::atomic_write_json(path, list));

    // The number 12 is compared as the text "12", which sorts below "2026" but above the empty key
    // of a record without times. The two jan3 records tie and stay in file order.
    const std::vector<std::string> order{"jan3", "jan3-twin", "started", "jan2", "number", "neither", "null-finish"};
    EXPECT_EQ(ids(list_runs(path)), order);
    EXPECT_EQ(run_time_key(Json{{"finished_at", true}}), "true");

    ASSERT_TRUE(append_run_record(Json{{"run_id", "new"}, {"finished_at", "2000"}}, path));
    // The append stores the old records in sorted order and puts the new one in front without
    // sorting it in: "2000" would otherwise land below the 2026 records.
    auto expected = order;
    expected.insert(expected.begin(), "new");
    EXPECT_EQ(ids(stored(path)), expected);
}

TEST(RunHistory, UnparsableHistoryIsKeptAsideWithAWarning) {
    struct Case {
        std::string content;
    };
    // In turn: a cut-off array, valid JSON that is not an array, bytes that are not UTF-8, and an
    // empty file.
    const Case cases[] = {{"[{\"run_id\": \"x\"}"}, {"{}"}, {"\xff\xfe[]"}, {""}};
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.path() / "runs.json";
        write_file(path, c.content);
        // Listing treats a broken history as empty and leaves the file in place; the append below
        // is what moves it aside.
        EXPECT_TRUE(list_runs(path).empty());

        // The name of the kept copy ends in the clock's seconds, so a fixed clock makes that name
        // predictable.
        velmora::core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); });
        ::testing::internal::CaptureStderr();
        auto r = append_run_record(Json{{"output_dir", "/w"}}, path);
        const auto err = ::testing::internal::GetCapturedStderr();
        // The real clock comes back before the ASSERT, since a failure there would leave the test
        // with the time still frozen for later ones.
        velmora::core::set_clock({});
        ASSERT_TRUE(r);

        const auto kept = dir.path() / "runs.json.corrupt-1700000000";
        EXPECT_EQ(read_file(kept), c.content);
        EXPECT_NE(err.find("warning: "), std::string::npos) << err;
        EXPECT_NE(err.find(kept.string()), std::string::npos) << err;
        // The new history starts with just the appended record; nothing is salvaged from the
        // broken text.
        EXPECT_EQ(stored(path).size(), 1u);

        // A second corrupt history in the same second does not overwrite the first copy.
        write_file(path, "garbage");
        ::testing::internal::CaptureStderr();
        // The same second again makes the name of the kept copy collide, which forces the numbered
        // suffix.
        velmora::core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); });
        ASSERT_TRUE(append_run_record(Json{{"output_dir", "/w"}}, path));
        velmora::core::set_clock({});
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(kept), c.content);
        EXPECT_EQ(read_file(dir.path() / "runs.json.corrupt-1700000000-1"), "garbage");
    }
}

TEST(RunHistory, MissingFileAndWriteFailure) {
    TempDir dir;
    // A missing history is an ordinary empty one, not an error.
    EXPECT_TRUE(list_runs(dir.path() / "none.json").empty());
    // The folder "sub" does not exist yet, so the append has to create it for both the lock and
    // the history.
    auto r = append_run_record(Json{{"output_dir", "/w"}, {"error", "x sk-proj-abcdefghijkl"}}, dir.path() / "sub" / "runs.json");
    ASSERT_TRUE(r);
    // Secrets are masked before the record is either returned or stored, so both copies carry the
    // same masked text.
    EXPECT_EQ((*r)["error"], "x [REDACTED_OPENAI_KEY]");
    EXPECT_EQ(stored(dir.path() / "sub" / "runs.json")[0]["error"], "x [REDACTED_OPENAI_KEY]");
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "runs.json.lock"));
    // The lock file stays on disk after an append. Its presence does not mean that the lock is
    // held, and it can be taken again.
    EXPECT_TRUE(HistoryLock(dir.path() / "sub" / "runs.json").held());

    // A regular file where a parent folder is needed makes the write impossible, whatever the
    // user's permissions.
    write_file(dir.path() / "blocker", "x");
    auto bad = append_run_record(Json{{"output_dir", "/w"}}, dir.path() / "blocker" / "runs.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, velmora::core::ErrorKind::Io);
}

TEST(RunHistory, SuccessfulAndFailedRunsAreRecorded) {
    TempDir dir;
    const auto history = dir.path() / "data" / "runs.json";
    auto ok = record_successful_run(dir.path() / "a_output", "/v/a.mp4", history);
    ASSERT_TRUE(ok);
    auto bad = record_failed_run(dir.path() / "b_output", "/v/b.mp4", "Bearer secret-token broke", 1, history);
    ASSERT_TRUE(bad);
    const auto runs = stored(history);
    ASSERT_EQ(runs.size(), 2u);
    // The failed run was appended last, so it comes first.
    EXPECT_EQ(runs[0]["status"], "failed");
    EXPECT_EQ(runs[0]["returncode"], 1);
    EXPECT_EQ(runs[0]["error"], "Bearer [REDACTED_TOKEN] broke");
    EXPECT_EQ(runs[0]["video_name"], "b.mp4");
    // The record built from the work folder has 26 keys, and the append adds recorded_at_unix as
    // the 27th.
    EXPECT_EQ(runs[0].size(), 27u);
    EXPECT_EQ(runs[1]["status"], "success");
    EXPECT_EQ(runs[1]["error"], "");
    EXPECT_EQ(runs[1]["output_dir"], (dir.path() / "a_output").string());
    // Written sorted, pretty, no newline at the end.
    const auto text = read_file(history);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"analysis_exists\": false,")) << text.substr(0, 80);
    EXPECT_EQ(text.back(), ']');
}

// Two processes appending at once to a full history: every one of the new records lands. Few
// appends each: a waiter may have to sit out all of the other's appends, and that must stay far
// below the lock's wait limit on a loaded machine.
TEST(RunHistory, ConcurrentAppendersLoseNothing) {
    TempDir dir;
    const auto path = dir.path() / "runs.json";
    seed(path, 500);
    // The 50 new records stay well below the cap of 500, so the trimming can drop 50 old ones but
    // none of the new.
    constexpr int kEach = 25;
    const auto appender = [&](const std::string& who) {
        // The name is captured by value because the parameter is gone once the outer lambda
        // returns. The path outlives both children and can be captured by reference.
        return [&, who](Child& self) {
            // Each child waits for its start byte, so neither appends before both have been
            // forked. Exit status 3 means that the byte never came, and 1 that an append failed.
            if (self.await() != 's') return 3;
            for (int i = 0; i < kEach; ++i)
                if (!append_run_record(Json{{"output_dir", "/" + who + "/" + std::to_string(i)}}, path)) return 1;
            return 0;
        };
    };
    Child a(appender("a")), b(appender("b"));
    a.say('s');
    b.say('s');
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);

    const auto runs = stored(path);
    ASSERT_EQ(runs.size(), 500u);
    // The size alone would not reveal a lost update, since old records would fill the gap up to
    // 500. Looking up each new folder does.
    std::set<std::string> dirs;
    for (const auto& r : runs) dirs.insert(r["output_dir"].get<std::string>());
    for (const char* who : {"a", "b"})
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(dirs.count(fmt::format("/{}/{}", who, i))) << who << i;
}

TEST(RunHistory, DefaultPathIsInTheDataFolder) {
    ScopedEnv data("VELMORA_DATA_DIR", "/tmp/velmora-data");
    EXPECT_EQ(default_history_path(), fs::path("/tmp/velmora-data/runs.json"));
    // The suffix is added to the whole file name; it does not replace ".json".
    EXPECT_EQ(history_lock_path("/d/runs.json"), fs::path("/d/runs.json.lock"));
}

// A lock that can't be had is an error naming it, and nothing is written unlocked.
TEST(RunHistory, LockThatCannotBeTakenIsAnErrorAndNothingIsLost) {
    TempDir dir;
    const auto path = dir.path() / "runs.json";
    seed(path, 3);
    const auto before = read_file(path);
    const auto lock = history_lock_path(path);

    // A folder at the lock's name, and 20 appenders at once: every one fails, none writes.
    fs::create_directories(lock);
    // Child can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<Child>> appenders;
    for (int i = 0; i < 20; ++i)
        appenders.push_back(std::make_unique<Child>([&, i](Child&) {
            auto r = append_run_record(Json{{"output_dir", "/p/" + std::to_string(i)}}, path);
            // Exit status 1 means that the append went through without a lock, and 2 that it
            // failed with a different message.
            if (r) return 1;
            return r.error().display() == "I/O error at " + lock.string() + ": Is a directory (os error 21)" ? 0 : 2;
        }));
    for (auto& a : appenders) EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(read_file(path), before);
    // The folder has to go before the second half, where the same name must become a real lock
    // file.
    fs::remove(lock);

    // Another process keeps the lock past the wait: an error naming the lock, not an unlocked write.
    Child holder([&](Child& self) {
        HistoryLock held(path);
        // The byte is sent after the attempt to lock, so the parent knows the outcome before it
        // goes on. The lock then lasts until the child hears a byte and the function returns.
        self.tell(held.held() ? 'H' : 'N');
        self.await();
        return 0;
    });
    ASSERT_EQ(holder.hear(), 'H');
    // The short wait keeps the test quick, and it appears in the message as 0.2 s.
    HistoryLock waiting(path, std::chrono::milliseconds(200));
    EXPECT_FALSE(waiting.held());
    ASSERT_FALSE(waiting.status());
    EXPECT_EQ(waiting.status().error().display(),
              "I/O error at " + lock.string() + ": still locked by another process after 0.2 s");
    holder.say('x');
    // Waiting for the child to exit makes sure that its lock is released before the next attempt.
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(HistoryLock(path, std::chrono::milliseconds(200)).status());
    ASSERT_TRUE(append_run_record(Json{{"output_dir", "/after"}}, path));
    // Three seeded records and the last append make four, so none of the 20 refused appends was
    // stored.
    EXPECT_EQ(stored(path).size(), 4u);
}

// A link planted at the lock's name is not followed: no file appears where it points, the lock is
// an error naming it, and the history is not written unlocked.
TEST(RunHistory, LinkAtTheLockNameIsAnErrorAndCreatesNothing) {
    // The target text decides whether the link's target exists beforehand, and the flag whether
    // even the target's folder is absent.
    struct Case {
        const char* name;
        std::optional<std::string> target_text;  // none: the link points at nothing
        bool target_in_missing_folder = false;
    };
    const Case cases[] = {
        {"link to nowhere", std::nullopt},
        {"link into a folder not there", std::nullopt, true},
        {"link to another file", std::string("someone else's")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "runs.json";
        seed(path, 2);
        const auto before = read_file(path);
        const auto lock = history_lock_path(path);
        // In the missing-folder case the target's parent is never created, so a lock that made
        // folders along the link would be noticed below.
        const auto target = c.target_in_missing_folder ? dir.path() / "elsewhere" / "planted" : dir.path() / "planted";
        if (c.target_text) write_file(target, *c.target_text);
        fs::create_symlink(target, lock);

        HistoryLock held(path, std::chrono::milliseconds(200));
        EXPECT_FALSE(held.held());
        ASSERT_FALSE(held.status());
        // The error names the link itself, not the place it points to.
        EXPECT_EQ(held.status().error().path, lock);

        auto r = append_run_record(Json{{"output_dir", "/w"}}, path);
        ASSERT_FALSE(r);
        // The append passes on the lock's own error instead of carrying on or wording a new one.
        EXPECT_EQ(r.error().display(), held.status().error().display());
        EXPECT_NE(r.error().display().find(lock.string()), std::string::npos) << r.error().display();

        EXPECT_EQ(read_file(path), before);
        // The link is left in place, and an existing target keeps its text.
        EXPECT_TRUE(fs::is_symlink(lock));
        if (c.target_text) EXPECT_EQ(read_file(target), *c.target_text);
        else EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    }
}

// A history that exists but can't be read is left as it is.
TEST(RunHistory, UnreadableHistoryIsNotReplaced) {
    TempDir dir;
    const auto path = dir.path() / "runs.json";
    // A named pipe exists but is no regular file. A plain blocking open for reading would wait for
    // a writer, so the append has to refuse it without hanging.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto r = append_run_record(Json{{"output_dir", "/w"}}, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, path);
    // Still a pipe: unlike a history with broken content, this one is neither moved aside nor
    // replaced.
    EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
}

// A writer killed with -9 between creating its temp file and renaming it leaves
// ".runs.json.<pid>.tmp" behind; the next holder of the lock removes it, and only such leftovers.
TEST(RunHistory, TempFilesOfKilledWritersAreRemovedUnderTheLock) {
    TempDir dir;
    const auto path = dir.path() / "runs.json";
    seed(path, 2);
    const auto writer = [&](Child& self) {
        // The path is computed inside the child, so the name carries the child's process id and
        // not the parent's.
        const auto temp = velmora::core::temp_path_for(path);
        // The stream is a temporary, closed at the end of the statement. The half-written file is
        // therefore on disk before the parent is told.
        std::ofstream(temp) << "[{\"output_dir\": \"/half";
        self.tell('T');
        self.await();
        return 0;
    };
    Child killed(writer), live(writer);
    ASSERT_EQ(killed.hear(), 'T');
    ASSERT_EQ(live.hear(), 'T');
    killed.kill9();
    // A killed process keeps its id as a zombie until it is reaped, and could still pass for a
    // running one. After this wait the id belongs to no process.
    killed.wait();
    const auto dead = std::to_string(killed.pid());

    struct Case {
        std::string name;
        bool removed;
    };
    // The names that must survive each differ from a true leftover in one respect: the process is
    // alive, the file belongs to another history, or the pattern is slightly off. The plus sign
    // matters because a lenient number parser would accept it.
    const Case cases[] = {
        {".runs.json." + dead + ".tmp", true},
        {".runs.json." + std::to_string(live.pid()) + ".tmp", false},  // still writing
        {".runs.json." + std::to_string(::getpid()) + ".tmp", false},  // another thread of this process
        {".index.json." + dead + ".tmp", false},                        // another file's
        {".runs.json.+" + dead + ".tmp", false},
        {".runs.json." + dead + ".tmp.bak", false},
        {"runs.json." + dead + ".tmp", false},
    };
    for (const auto& c : cases)
        if (!fs::exists(dir.path() / c.name)) write_file(dir.path() / c.name, "x");
    // A folder is kept even though its name fits the pattern and its process has ended.
    const auto dead_folder = dir.path() / (".runs.json." + std::to_string(dead_pid()) + ".tmp");
    fs::create_directory(dead_folder);

    {
        // No append happens here, so the cleaning must come from the lock itself. The block
        // releases it before the append below needs it.
        HistoryLock lock(path);
        ASSERT_TRUE(lock.held());
    }
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dead_folder));

    // The same through an append, as the engine's and the desktop's writers both lock this way.
    write_file(dir.path() / (".runs.json." + dead + ".tmp"), "x");
    ASSERT_TRUE(append_run_record(rec("/next", "2026-01-01T00:00:00+00:00"), path));
    EXPECT_FALSE(fs::exists(dir.path() / (".runs.json." + dead + ".tmp")));
    EXPECT_TRUE(fs::exists(dir.path() / (".runs.json." + std::to_string(live.pid()) + ".tmp")));
    EXPECT_EQ(stored(path).size(), 3u);
    live.say('x');
    EXPECT_EQ(live.wait(), 0);
}
