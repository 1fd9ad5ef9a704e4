/*
 * Checks the small JSON record that lets a desktop pick its task up again after a restart, from
 * its text form to the lock that guards it on disk. The first tests turn a record into text and
 * back and feed the parser malformed input. The store tests then save, load, note and clear a
 * record under a temporary data folder, where the business operation id decides whose record may
 * be changed. The hold test brings in real outside processes, because a lock shared inside one
 * process can only be judged from another.
 */
#include "velmora/desktop/jobs/pending_job.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "fake_engine/fake_engine_setup.hpp"
#include "velmora/media/process.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// Leaves the job id, the cancel flag and the characters path at their defaults. Repeated calls
// give equal records, so tests compare a loaded record with a fresh sample().
PendingJobRecord sample() {
    PendingJobRecord r;
    r.business_operation_id = "0b0c6a8e-6f1d-4c39-9d43-2f3a4b5c6d7e";
    r.video_path = "/v/第一集.mp4";
    r.output_root = "/out";
    r.duration_seconds = 95.5;
    r.expected_hold_credits = 12;
    return r;
}

TEST(PendingJobRecordText, EightKeysPrettyNoFinalNewline) {
    // Unset optionals among the first eight keys are written as null, while unset engine and
    // launch keys are left out altogether. The Chinese file name stays as plain UTF-8 and is not
    // escaped.
    EXPECT_EQ(pending_job_text(sample()),
              "{\n"
              "  \"jobId\": null,\n"
              "  \"businessOperationId\": \"0b0c6a8e-6f1d-4c39-9d43-2f3a4b5c6d7e\",\n"
              "  \"videoPath\": \"/v/第一集.mp4\",\n"
              "  \"outputRoot\": \"/out\",\n"
              "  \"durationSeconds\": 95.5,\n"
              "  \"expectedHoldCredits\": 12,\n"
              "  \"cancelRequested\": false,\n"
              "  \"charactersPath\": null\n"
              "}");
    PendingJobRecord full = sample();
    full.job_id = "job-1";
    full.cancel_requested = true;
    full.characters_path = "/data/roster/session-1-1.characters.json";
    EXPECT_EQ(parse_pending_job(pending_job_text(full)), full);

    // Five keys, an integral duration and an unknown key: the defaults fill the rest.
    const auto five = parse_pending_job(
        R"({"businessOperationId":"b","videoPath":"/v","outputRoot":"/o","durationSeconds":60,"expectedHoldCredits":3,"x":1})");
    // The later checks dereference the result, so the test stops here if parsing failed.
    ASSERT_TRUE(five);
    EXPECT_EQ(five->duration_seconds, 60.0);
    EXPECT_FALSE(five->job_id);
    EXPECT_FALSE(five->characters_path);
    EXPECT_FALSE(five->cancel_requested);
    // The array form gives the values by position in the order of the keys. Six are enough, up to
    // the expected hold credits, and the cancel flag and characters path may be missing.
    EXPECT_TRUE(parse_pending_job(R"([null,"b","/v","/o",1.5,2])"));

    // Refused in turn: a fractional credit count, a missing videoPath, a key given twice, text
    // after the closing brace, and an array one value short of the six required.
    for (const char* bad : {
             R"({"businessOperationId":"b","videoPath":"/v","outputRoot":"/o","durationSeconds":1,"expectedHoldCredits":12.5})",
             R"({"businessOperationId":"b","outputRoot":"/o","durationSeconds":1,"expectedHoldCredits":1})",
             R"({"businessOperationId":"b","businessOperationId":"c","videoPath":"/v","outputRoot":"/o","durationSeconds":1,"expectedHoldCredits":1})",
             R"({"businessOperationId":"b","videoPath":"/v","outputRoot":"/o","durationSeconds":1,"expectedHoldCredits":1} x)",
             R"([null,"b","/v","/o",1])",
         })
        EXPECT_FALSE(parse_pending_job(bad)) << bad;
}

TEST(PendingJobRecordText, TheStartedEngineFollowsTheEightKeys) {
    PendingJobRecord started = sample();
    started.job_id = "job-1";
    started.engine_pid = 4242;
    // This is 2^64 - 1, the largest 64-bit unsigned value. A trip through a double would round it
    // to 2^64, so the round trip below shows that the ticks stay an integer throughout.
    started.engine_start_ticks = 18446744073709551615u;
    const std::string text = pending_job_text(started);
    EXPECT_TRUE(text.ends_with("  \"charactersPath\": null,\n"
                               "  \"enginePid\": 4242,\n"
                               "  \"engineStartTicks\": 18446744073709551615\n"
                               "}"))
        << text;
    EXPECT_EQ(parse_pending_job(text), started);
    // In the array form the ninth and tenth values are the engine's pid and start ticks, here 7
    // and 99.
    EXPECT_EQ(parse_pending_job(R"([null,"b","/v","/o",1.5,2,false,null,7,99])")->engine_pid, 7u);

    // The object is left open on purpose: each tail below either closes it at once or adds engine
    // keys first.
    const std::string head = R"({"businessOperationId":"b","videoPath":"/v","outputRoot":"/o","durationSeconds":1,"expectedHoldCredits":1)";
    struct Case {
        std::string tail;
        bool readable;
        // Compared only when the text is readable.
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"}", true, std::nullopt},  // written before the engine keys existed
        {R"(,"enginePid":null,"engineStartTicks":null})", true, std::nullopt},
        {R"(,"enginePid":17,"engineStartTicks":0})", true, 17u},
        {R"(,"enginePid":-1})", false, std::nullopt},
        {R"(,"enginePid":4294967296})", false, std::nullopt},
        {R"(,"enginePid":1.5})", false, std::nullopt},
        {R"(,"enginePid":"17"})", false, std::nullopt},
        {R"(,"engineStartTicks":-3})", false, std::nullopt},
    };
    // A bad engine key makes the whole record unreadable; it is not dropped as if absent.
    // 4294967296 is 2^32, one more than the 32-bit pid can hold, so it is refused and not wrapped
    // to 0. Start ticks of 0 do not invalidate pid 17.
    for (const auto& c : cases) {
        const auto parsed = parse_pending_job(head + c.tail);
        ASSERT_EQ(parsed.has_value(), c.readable) << c.tail;
        if (parsed) {
            EXPECT_EQ(parsed->engine_pid, c.pid) << c.tail;
        }
    }
}

TEST(PendingJobRecordText, TheLaunchFollowsTheEngine) {
    PendingJobRecord launched = sample();
    launched.job_id = "job-1";
    launched.engine_pid = 4242;
    launched.engine_start_ticks = 77;
    launched.launch_id = "5f0e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
    launched.owner_pid = 100;
    launched.owner_start_ticks = 12;
    const std::string text = pending_job_text(launched);
    EXPECT_TRUE(text.ends_with("  \"engineStartTicks\": 77,\n"
                               "  \"launchId\": \"5f0e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b\",\n"
                               "  \"ownerPid\": 100,\n"
                               "  \"ownerStartTicks\": 12\n"
                               "}"))
        << text;
    EXPECT_EQ(parse_pending_job(text), launched);

    // recorded_launch gathers the flat fields into two process identities, each a pid with its
    // start ticks: 100 with 12 for the owner and 4242 with 77 for the engine.
    const auto launch = recorded_launch(launched);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->launch_id, *launched.launch_id);
    EXPECT_EQ(launch->job_id, "job-1");
    EXPECT_EQ(launch->owner, (ProcessIdentity{100, 12}));
    EXPECT_EQ(launch->engine, (ProcessIdentity{4242, 77}));
    // Crashed before the engine was noted: the launch alone.
    launched.engine_pid.reset();
    launched.engine_start_ticks.reset();
    EXPECT_FALSE(recorded_launch(launched).value().engine);
    // No launch recorded (an older desktop's record, or a job never launched).
    launched.launch_id.reset();
    // The owner's pid and ticks are still set here, so it is the launch id alone that decides
    // whether a launch is recorded.
    EXPECT_FALSE(recorded_launch(launched));

    const std::string head = R"({"businessOperationId":"b","videoPath":"/v","outputRoot":"/o","durationSeconds":1,"expectedHoldCredits":1)";
    for (const char* bad : {R"(,"launchId":7})", R"(,"ownerPid":-1})", R"(,"ownerStartTicks":"12"})"})
        EXPECT_FALSE(parse_pending_job(head + bad)) << bad;
}

TEST(PendingJobStore, ALaunchIsNotedInItsOwnRecordOnly) {
    testsupport::TempDir dir;
    const fs::path path = pending_job_path(dir / "data");
    // A missing record is an error here, whereas note_pending_engine accepts it as a job that has
    // already ended.
    EXPECT_EQ(note_pending_launch(path, "b", "L1", ProcessIdentity{1, 2}).error(), "排队任务记录已丢失")
        << "an engine must not start unrecorded";
    // The record starts out with a complete earlier launch, so the checks below can tell replaced
    // fields from kept ones.
    PendingJobRecord record = sample();
    record.job_id = "job-1";
    record.launch_id = "L0";
    record.owner_pid = 5;
    record.owner_start_ticks = 6;
    record.engine_pid = 7;
    record.engine_start_ticks = 8;
    ASSERT_TRUE(save_pending_job_locked(path, record));
    const std::string before = testsupport::read_file(path);
    // An id that doesn't match fails before anything is written, which the byte comparison below
    // confirms.
    EXPECT_EQ(note_pending_launch(path, "older-task", "L1", ProcessIdentity{1, 2}).error(), "排队任务身份不匹配");
    EXPECT_EQ(testsupport::read_file(path), before);

    ASSERT_TRUE(note_pending_launch(path, record.business_operation_id, "L1", ProcessIdentity{1, 2}));
    // The outer value() is the result of the read and the inner one the record itself, since a
    // successful load may still find none.
    const auto noted = load_pending_job_locked(path).value().value();
    EXPECT_EQ(noted.launch_id, "L1");
    EXPECT_EQ(noted.owner_pid, 1u);
    EXPECT_EQ(noted.owner_start_ticks, 2u);
    EXPECT_FALSE(noted.engine_pid) << "the earlier launch's engine is not this launch's";
    EXPECT_FALSE(noted.engine_start_ticks);
    EXPECT_EQ(noted.job_id, "job-1");
}

TEST(PendingJobStore, LoadSaveIdentityAndClear) {
    testsupport::TempDir dir;
    const fs::path path = pending_job_path(dir / "data");
    // The data folder doesn't exist yet. That counts as a successful load with no record, not as a
    // failure.
    EXPECT_EQ(load_pending_job_locked(path).value(), std::nullopt);
    fs::create_directories(path);  // a folder of that name is no record either
    EXPECT_EQ(load_pending_job_locked(path).value(), std::nullopt);
    fs::remove(path);

    ASSERT_TRUE(save_pending_job_locked(path, sample()));  // creates the data folder
    EXPECT_EQ(load_pending_job_locked(path).value(), sample());
    // The lock file is allowed to stay beside the record after a save.
    for (const auto& entry : fs::directory_iterator(dir / "data")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "pending-video-job.json" || name == "pending-video-job.lock") << name << ": no temporary file left";
    }

    const std::string before = testsupport::read_file(path);
    EXPECT_EQ(check_pending_identity(path, "other", "job-9").error(), "排队任务身份不匹配");
    EXPECT_EQ(testsupport::read_file(path), before);
    // A matching id does more than check: the job id is stored in the record, and a later one
    // replaces it. The load further down finds job-10, the last one given.
    EXPECT_EQ(check_pending_identity(path, sample().business_operation_id, "job-9")->job_id, "job-9");
    EXPECT_EQ(check_pending_identity(path, sample().business_operation_id, "job-10")->job_id, "job-10");

    // The engine is noted in this task's record only.
    const std::string unnoted = testsupport::read_file(path);
    // Another task's id is skipped with success, unlike in check_pending_identity, where it is an
    // error.
    ASSERT_TRUE(note_pending_engine(path, "older-task", 99, 5));
    EXPECT_EQ(testsupport::read_file(path), unnoted);
    ASSERT_TRUE(note_pending_engine(path, sample().business_operation_id, 99, 5));
    const auto noted = load_pending_job_locked(path).value().value();
    EXPECT_EQ(noted.engine_pid, 99u);
    EXPECT_EQ(noted.engine_start_ticks, 5u);
    EXPECT_EQ(noted.job_id, "job-10");

    // Another task's end leaves this record alone.
    ASSERT_TRUE(clear_pending_job(path, "older-task"));
    EXPECT_TRUE(fs::exists(path));
    ASSERT_TRUE(clear_pending_job(path, sample().business_operation_id));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(clear_pending_job(path, sample().business_operation_id)) << "clearing twice";
    EXPECT_EQ(check_pending_identity(path, "b", "j").error(), "排队任务记录已丢失");
    ASSERT_TRUE(note_pending_engine(path, sample().business_operation_id, 99, 5)) << "a job already ended";
    EXPECT_FALSE(fs::exists(path)) << "is not brought back";

    // Damaged text is reported as an error and not as an empty result, so a caller can tell a lost
    // record from no record.
    testsupport::write_file(path, "{");
    EXPECT_EQ(load_pending_job_locked(path).error(), "上次排队任务记录已损坏");

    testsupport::write_file(dir / "blocked", "a file where the data folder should be");
    EXPECT_EQ(save_pending_job_locked(pending_job_path(dir / "blocked"), sample()).error(),
              "无法保存排队任务，请检查用户目录权限");
    EXPECT_TRUE(clear_pending_job(pending_job_path(dir / "blocked"), "b")) << "ENOTDIR counts as gone";
}

// Another process's view of the hold: util-linux flock, told not to wait, exits 7 while any open
// file of another process holds the lock.
int outside_flock(const fs::path& lock_file) {
    // Returns 0 when the lock was free and `true` ran, 7 when it is held, and -1 when the child
    // could not be started or waited for.
    auto child = media::spawn_child({"flock", "-n", "-E", "7", lock_file.string(), "true"}, {});
    if (!child) return -1;
    return child->wait().value_or(-1);
}

TEST(PendingRecordHold, OneDesktopAtATimeSharedInsideTheProcess) {
    testsupport::TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path path = pending_job_path(data);
    const fs::path lock_file = data / "pending-video-job.lock";
    ASSERT_TRUE(save_pending_job_locked(path, sample()));
    const std::string saved = testsupport::read_file(path);
    struct Case {
        const char* name;
        std::function<std::unique_ptr<media::Child>()> outside;  // what holds the lock elsewhere
        std::optional<HoldRefusal> refusal;
    } cases[] = {
        {"nobody else", [] { return nullptr; }, std::nullopt},
        {"another process",
         [&]() -> std::unique_ptr<media::Child> {
             // With -o, flock keeps the lock itself and closes the descriptor before it runs the
             // shell, so the sleep doesn't hold it. The shell writes its pid and then becomes the
             // sleep under that same pid. Killing flock therefore frees the lock but leaves the
             // sleep, which is killed separately below.
             auto child = media::spawn_child({"flock", "-o", lock_file.string(), "sh", "-c",
                                              "echo $$ > \"$0\"; exec sleep 30", (tmp / "holder.pid").string()},
                                             {});
             EXPECT_TRUE(child);
             if (!child) return nullptr;
             EXPECT_GT(testing::wait_pid_file(tmp / "holder.pid"), 0);
             return std::make_unique<media::Child>(std::move(*child));
         },
         HoldRefusal::HeldElsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a pid left by an earlier case could be read as the new holder's.
        fs::remove(tmp / "holder.pid");
        auto holder = c.outside();
        auto first = hold_pending_record(path);
        // Turns the result into an optional refusal, empty when the hold was taken, so both cases
        // compare with the table in one line.
        ASSERT_EQ(first ? std::nullopt : std::optional<HoldRefusal>(first.error()), c.refusal);
        if (!first) {
            // Nothing of a record another desktop holds is written or deleted here.
            EXPECT_EQ(save_pending_job_locked(path, sample()).error(), "已有任务正在处理");
            // Clearing reports success although the record stays, as the unchanged bytes on the
            // next line show; saving reports an error.
            EXPECT_TRUE(clear_pending_job(path, sample().business_operation_id));
            EXPECT_EQ(testsupport::read_file(path), saved);
            holder->kill_and_reap();
            ::kill(testing::wait_pid_file(tmp / "holder.pid"), SIGKILL);
            EXPECT_EQ(outside_flock(lock_file), 0) << "dropped with the process that held it";
            continue;
        }
        // A second taker in this process shares the hold; the lock goes with the last of them.
        auto second = hold_pending_record(path);
        ASSERT_TRUE(second);
        EXPECT_TRUE(save_pending_job_locked(path, sample())) << "the holder's own writes go on";
        // Assigning an error destroys the first hold. The second still stands, so an outside flock
        // is refused with 7.
        first = std::unexpected(HoldRefusal::Unavailable);
        EXPECT_EQ(outside_flock(lock_file), 7);
        // A process started the plain way (fork and exec, every descriptor not closed on exec
        // inherited) while it is held, and left running.
        ASSERT_EQ(std::system(("sleep 30 & echo $! > '" + (tmp / "sleeper.pid").string() + "'").c_str()), 0);
        const pid_t sleeper = testing::wait_pid_file(tmp / "sleeper.pid");
        // The last hold goes while the sleeper is still running. A flock lock belongs to the open
        // file, so a descriptor inherited by the sleeper would keep it locked and the check below
        // would give 7 instead of 0.
        second = std::unexpected(HoldRefusal::Unavailable);
        EXPECT_EQ(outside_flock(lock_file), 0) << "no child keeps it";
        ::kill(sleeper, SIGKILL);
    }

    // A lock file that can't be one.
    fs::create_directories(tmp / "odd" / "pending-video-job.lock");
    const auto odd = hold_pending_record(pending_job_path(tmp / "odd"));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), HoldRefusal::Unavailable);
}

TEST(PendingJobStore, UuidV4Form) {
    const std::string a = new_uuid_v4(), b = new_uuid_v4();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout the third group starts at index 8+1+4+1 = 14 with the version
    // digit, and the fourth at 19 with the variant digit, which is 8, 9, a or b.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

}  // namespace
}  // namespace velmora::desktop
