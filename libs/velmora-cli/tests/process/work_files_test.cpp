// `process` run by the built engine where the files around it are not as a run leaves them: a file
// system without no-replace renames or hard links, or without flock, a log linked from elsewhere, a
// folder where a keyframe belongs, a lock being taken by another run, links at lock names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/captured_output.hpp"
#include "process/process_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

namespace velmora::cli::testing {
namespace {

using testsupport::Route;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The files in `folder` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    return found;
}

// The flock of a work folder, held by this process as a run holds it while it takes or releases
// the folder's pipeline lock.
class HeldWorkFolderFlock {
public:
    explicit HeldWorkFolderFlock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    HeldWorkFolderFlock(const HeldWorkFolderFlock&) = delete;
    HeldWorkFolderFlock& operator=(const HeldWorkFolderFlock&) = delete;
    ~HeldWorkFolderFlock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool take() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

private:
    int fd_;
};

// The modification time of a file, to tell that nobody wrote it.
std::optional<fs::file_time_type> written_at(const fs::path& path) {
    std::error_code ec;
    const auto at = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return at;
}

// Some FUSE mounts (a network share, exFAT through FUSE) have neither no-replace renames nor hard
// links. The whole product run still takes and releases its lock, backs up the annotations it
// rewrites, and keeps a broken index and run history aside, each by an exclusive create and a copy.
TEST_F(ProcessEngine, AProductRunWorksWhereNamesCanOnlyBeClaimedByExclusiveCreate) {
    const fs::path work_root = out_root() / ".velmora-work";
    const fs::path run_work = work_root / "runs" / "fuse" / "clip_output";
    write_file(work_root / "index.json", "{\"runs\": [");
    write_file(history(), "not a list");
    const fs::path refused = dir / "refused.log";
    env.set("VELMORA_RUN_ID", "fuse")
        .set("LD_PRELOAD", VELMORA_NO_HARD_LINKS_SHIM)
        .set("VELMORA_TEST_LINK_ERRNO", "EOPNOTSUPP")
        .set("VELMORA_TEST_SHIM_LOG", refused.string());
    auto r = process({"--product-output", "--output-root", out_root().string()});
    env.unset("LD_PRELOAD");
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The lock's name was claimed the third way, and the lock is gone after the run.
    const std::string log = read_file(refused);
    EXPECT_NE(log.find("link " + (run_work / ".pipeline.lock").string() + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(run_work / ".pipeline.lock"));

    const auto backups = files_starting(run_work / "shot_annotations_backups", "scene_state_");
    ASSERT_FALSE(backups.empty());
    for (const auto& backup : backups) EXPECT_TRUE(core::parse_json(read_file(backup)).has_value()) << backup;

    const auto kept_index = files_starting(work_root, "index.json.corrupt-");
    ASSERT_EQ(kept_index.size(), 1u);
    EXPECT_EQ(read_file(kept_index[0]), "{\"runs\": [");
    auto index = core::read_json_checked(work_root / "index.json");
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ((*index)["runs"].size(), 1u);
    EXPECT_TRUE((*index)["runs"].contains("fuse"));
    EXPECT_NE(r.err.find("is not a readable delivery index; kept it as " + kept_index[0].string()), std::string::npos)
        << r.err;

    const auto kept_history = files_starting(data_dir(), "runs.json.corrupt-");
    ASSERT_EQ(kept_history.size(), 1u);
    EXPECT_EQ(read_file(kept_history[0]), "not a list");
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(fs::exists(out_root() / "clip_output" / "clip+拉片.md"));
}

// Another run holds the work folder's flock while it takes or releases the pipeline lock; on a
// slow disk its lock file may still be half written and older than the grace given to a killed
// writer's leftover. The run is locked out, `--force` too, and the file stays as it was. Where the
// file system has no flock at all, the leftover is taken over as before.
TEST_F(ProcessEngine, ALockBeingTakenElsewhereKeepsTheRunOutEvenWithForce) {
    struct Case {
        const char* what;
        bool force;
        bool no_flock;
        int code;
    };
    const Case cases[] = {
        {"folder lock held", false, false, 2},
        {"folder lock held, --force", true, false, 2},
        {"no flock on this file system", false, true, 0},
    };
    const fs::path lock = work() / ".pipeline.lock";
    const std::string half_written = "{\n  \"pid\": 12";
    env.set("VELMORA_TEST_FOLDER_LOCK_WAIT_MS", "100");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_root());
        sim->clear_requests();
        write_file(lock, half_written);
        fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(30));
        const auto written = written_at(lock);
        HeldWorkFolderFlock other_run(work());
        ASSERT_TRUE(other_run.take());

        std::vector<std::string> words{"--skip-layer1", "--output-root", out_root().string()};
        if (c.force) words.push_back("--force");
        if (c.no_flock) env.set("LD_PRELOAD", VELMORA_NO_FLOCK_SHIM);
        auto r = process(words);
        env.unset("LD_PRELOAD");
        ASSERT_EQ(r.code, c.code) << r.out << r.err;

        if (c.code == 2) {
            EXPECT_EQ(r.err, "error: pipeline locked: another run is taking or releasing " + lock.string() +
                                 " (its folder lock was still held after 0.1 s)\n");
            EXPECT_EQ(read_file(lock), half_written);
            EXPECT_EQ(written_at(lock), written);
            EXPECT_FALSE(fs::exists(work() / "pipeline.log"));
            EXPECT_FALSE(fs::exists(work() / "error.json"));
            EXPECT_TRUE(runs().empty());
            EXPECT_TRUE(sim->requests().empty());
        } else {
            EXPECT_NE(r.err.find("warning: " + lock.string() +
                                 " is not a readable pipeline lock and has not changed for 10 s; taken over"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(read_file(work() / "pipeline.log").find("process-native finished"), std::string::npos);
            EXPECT_FALSE(fs::exists(lock));
        }
    }
}

// A link planted at the name of the run history's lock or of the delivery index's lock: nothing is
// created where it points, and the failure names the lock as any other failure to take it does:
// the run history only warns, the publication fails the run.
TEST_F(ProcessEngine, ALinkAtALockNameIsNotFollowed) {
    struct Case {
        const char* what;
        bool product;
        int code;
    };
    const Case cases[] = {
        {"run history", false, 0},
        {"delivery index", true, 1},
    };
    env.set("VELMORA_RUN_ID", "linked");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_root());
        fs::remove_all(data_dir());
        const fs::path lock =
            c.product ? out_root() / ".velmora-work" / "index.json.lock" : fs::path(history().string() + ".lock");
        const fs::path target = dir / "planted" / "lock";
        fs::create_directories(lock.parent_path());
        fs::create_directories(target.parent_path());
        fs::create_symlink(target, lock);

        std::vector<std::string> words{"--output-root", out_root().string()};
        words.insert(words.begin(), c.product ? "--product-output" : "--skip-layer1");
        auto r = process(words);
        ASSERT_EQ(r.code, c.code) << r.out << r.err;

        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_TRUE(fs::is_symlink(lock));
        const std::string named = "I/O error at " + lock.string() + ": ";
        if (c.product) {
            EXPECT_NE(r.err.find("error: " + named), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out_root() / "clip_output"));
            ASSERT_EQ(runs().size(), 1u);
            EXPECT_EQ(runs()[0]["status"], "failed");
        } else {
            EXPECT_NE(r.err.find("warning: failed to record run history: " + named), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(history()));
        }
    }
}

// A pipeline.log that is a second hard link of a file elsewhere: the run's lines must not reach
// that file. The name gets a fresh file of its own (one warning), the other link keeps what it
// had, and the run logs as usual.
TEST_F(ProcessEngine, AHardLinkedLogIsReplacedByAFileOfItsOwn) {
    const fs::path outside = dir / "outside.log";
    write_file(outside, "someone else's lines\n");
    fs::create_directories(work());
    fs::create_hard_link(outside, work() / "pipeline.log");
    auto r = process({"--skip-layer1", "--output-root", out_root().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    EXPECT_EQ(read_file(outside), "someone else's lines\n");
    const std::string log = read_file(work() / "pipeline.log");
    EXPECT_NE(log.find("process-native started version="), std::string::npos) << log;
    EXPECT_NE(log.find("process-native finished"), std::string::npos) << log;
    EXPECT_EQ(log.find("someone else's lines"), std::string::npos) << log;
    struct stat st {};
    ASSERT_EQ(::stat((work() / "pipeline.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(occurrences(r.err, "had another hard link"), 1u) << r.err;
}

// A folder standing at a keyframe's name counts as a keyframe already there: the run goes on, and
// the annotation tells the model that shot's keyframe is missing.
TEST_F(ProcessEngine, AFolderAtAKeyframesNameIsSkippedAndTakenForAMissingKeyframe) {
    const fs::path blocker = work() / "structured_data" / "keyframes" / "shot_0001.jpg";
    fs::create_directories(blocker);
    auto r = process({"--skip-layer2", "--output-root", out_root().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line_starting(lines_of(r.out), "[layer0/native] keyframes extracted=2 skipped=1 total=3")) << r.out;
    EXPECT_TRUE(fs::is_directory(blocker));
    EXPECT_TRUE(fs::is_regular_file(work() / "structured_data" / "keyframes" / "shot_0002.jpg"));

    std::string prompts;
    for (const auto& request : sim->requests(Route::Chat)) prompts += request.body;
    EXPECT_NE(prompts.find("[shot_0001] (关键帧缺失)"), std::string::npos);
    EXPECT_EQ(prompts.find("[shot_0002] (关键帧缺失)"), std::string::npos);
}

}  // namespace
}  // namespace velmora::cli::testing
