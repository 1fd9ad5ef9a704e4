// doctor, status and cleanup-locks, run through the built engine.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/diagnostics.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/runtime/lock.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli;
using namespace velmora::cli::testing;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;

namespace {

// The expected text for a tool comes from the same lookup at test time instead of a fixed string,
// so the doctor tests do not depend on which tools this machine has or where they are installed.
std::string tool(std::string_view name) { return core::path_or_missing(config::find_tool(name)); }

// A process id that no longer runs: a child that has ended and been reaped.
std::uint32_t dead_pid() {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    // A failed spawn yields 0, which the caller must check for before it writes the value into a
    // lock.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return 0;
    ::waitpid(pid, nullptr, 0);
    // The wait above has to come first: until it is reaped, an ended child is a zombie that still
    // holds its id, so a liveness probe could still find it.
    return static_cast<std::uint32_t>(pid);
}

// ASSERT_TRUE returns from the function it stands in, so this helper must be void, and a failed
// write is recorded without ending the calling test at this point.
void write_lock(const fs::path& folder, std::uint32_t pid, double started_at, const std::string& video) {
    ASSERT_TRUE(core::atomic_write_json(folder / ".pipeline.lock",
                                        runtime::lock_info_to_json({pid, started_at, video, "host-a"})));
}

// Entry lines show the minutes since the lock's start as the engine saw them: a slow machine may
// run the engine seconds later. Checks each lies in [minutes, minutes + 1) and shows it as "<m>".
std::string elapsed_checked(std::string out, double minutes) {
    const std::string key = "elapsed=";
    // The search resumes just behind the key. The replacement happens after that position, so the
    // index stays valid and the same entry is not matched twice.
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size())) {
        const auto start = at + key.size();
        // The number ends at the unit letter, which is kept. "elapsed=10.0m" is read as 10.0 and
        // becomes "elapsed=<m>m", so expected strings need the second m.
        const auto end = out.find('m', start);
        // Without a unit the text stays as it was, and the caller's comparison with "<m>m" then
        // fails and shows it.
        if (end == std::string::npos) break;
        const double shown = std::stod(out.substr(start, end - start));
        EXPECT_GE(shown, minutes) << out;
        EXPECT_LT(shown, minutes + 1.0) << out;
        out.replace(start, end - start, "<m>");
    }
    return out;
}

// Adds nothing to the fixture; it gives the status and cleanup-locks tests a suite name of their
// own.
class RunFolders : public EngineFixture {};

// Keeps the report's common part in one place, so each test spells out just the variable lines and
// the live check result that it is about.
class Doctor : public EngineFixture {
protected:
    // The lines every doctor run prints before the two variables.
    std::string head() const {
        // Doctor prints resolved paths, so the expected ones go through canonical too; a temporary
        // folder reached through a symlink would otherwise differ. Canonical needs both folders to
        // exist when head() is called.
        const auto root = fs::canonical(engine_root()), python = fs::canonical(python_root());
        return "Velmora native doctor\n"
               "  engine_root: " + root.string() + "\n"
               "  python_root: " + python.string() + "\n"
               "  resource_root: " + python.string() + "\n"
               "  gateway_only_release: yes\n"
               "  pellix.py: ok\n"
               "  worker_manifest: missing\n"
               "  worker_wrapper: missing\n"
               "  prompt_resources: skipped (gateway-managed)\n"
               "  speaker_profiles: missing\n"
               "  uv: " + tool("uv") + "\n"
               "  python3/python: " + tool("python3") + " / " + tool("python") + "\n"
               "  ffmpeg: " + tool("ffmpeg") + "\n"
               "  ffprobe: " + tool("ffprobe") + "\n";
    }
    // The base setup runs first because python_root() is used right after it. The file written
    // here is what makes the "pellix.py: ok" line in head() true.
    void SetUp() override {
        EngineFixture::SetUp();
        write_file(python_root() / "pellix.py", "# retained entry\n");
    }
};

}  // namespace

TEST_F(Doctor, NoCheckApiNeverTouchesTheNetwork) {
    env.set("VELMORA_PROXY_URL", "http://127.0.0.1:1/");  // nothing listens there
    // With both flags given, the later refusal has to win; a live check against this address would
    // fail and change the exit code.
    const auto r = run({"doctor", "--check-api", "--no-check-api"});
    // A missing token is reported but does not fail the command as long as the live check is
    // skipped.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, head() + "  VELMORA_PROXY_URL: ok\n  VELMORA_USER_TOKEN: missing\n  live API check: skipped\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Doctor, LiveCheckAgainstTheStandIn) {
    GatewaySim sim;
    std::string why;
    ASSERT_TRUE(sim.start(&why)) << why;
    // The printed credits are what is left after holds: 75 - 10 = 65, with the 10 shown separately
    // as one pending hold.
    sim.set_credits(75);
    sim.add_hold(10);
    // Of the two .env files the engine's own wins for the token; the value is never printed.
    write_file(env_file(), "VELMORA_PROXY_URL=" + sim.base_url() + "/\nVELMORA_USER_TOKEN=stale\n");
    // This file's token has to reach the gateway, not "stale" from the file above; the
    // authorization header checked below proves which one was used. The address is given in the
    // first file alone, so values from both files are combined.
    write_file(python_root() / ".env", "VELMORA_USER_TOKEN=" + sim.token() + "\n");
    const auto ok = run({"doctor"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, head() + "  VELMORA_PROXY_URL: ok\n  VELMORA_USER_TOKEN: ok\n"
                               "  live API check: ok (gateway credits=65, held=10, pending_holds=1)\n");
    // The size is asserted before the first element is read; it also shows that one doctor run
    // asks for the credits once.
    ASSERT_EQ(sim.requests(Route::UserCredits).size(), 1u);
    EXPECT_EQ(sim.requests(Route::UserCredits)[0].header("authorization"), "Bearer " + sim.token());

    // The address and token still work, so the queued 503 is the sole cause of the failure in the
    // next run.
    sim.queue(Route::UserCredits, Reply::text(503, "maintenance"));
    const auto down = run({"doctor", "--check-api"});
    EXPECT_EQ(down.code, 1);
    // A failed check appears twice: as the last line of the report on stdout and, with the same
    // reason, as the error on stderr.
    EXPECT_TRUE(down.out.ends_with("  live API check: failed: Velmora Gateway preflight failed: LLM HTTP 503: maintenance\n"))
        << down.out;
    EXPECT_EQ(down.err, "error: Velmora Gateway preflight failed: LLM HTTP 503: maintenance\n");
    EXPECT_EQ((ok.out + down.out + down.err).find(sim.token()), std::string::npos);
}

TEST_F(Doctor, WithoutATokenTheCheckFails) {
    env.set("VELMORA_PROXY_URL", "");  // set, even empty, counts
    const auto r = run({"doctor"});
    EXPECT_EQ(r.code, 1);
    // The full report is still printed before the command fails, so the user sees the state of
    // everything else too.
    EXPECT_EQ(r.out, head() + "  VELMORA_PROXY_URL: ok\n  VELMORA_USER_TOKEN: missing\n"
                              "  live API check: failed: missing environment variable VELMORA_USER_TOKEN\n");
    EXPECT_EQ(r.err, "error: missing environment variable VELMORA_USER_TOKEN\n");
}

TEST_F(Doctor, NoLayoutNoOutput) {
    env.set("VELMORA_ENGINE_ROOT", (dir / "nowhere").string());
    const auto r = run({"doctor", "--no-check-api"});
    EXPECT_EQ(r.code, 1);
    // The layout is resolved before the first report line, so an invalid root leaves stdout empty
    // instead of half a report.
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the system's own error text behind the path may vary.
    EXPECT_EQ(r.err.rfind("error: I/O error at " + (dir / "nowhere").string(), 0), 0u) << r.err;
}

TEST(PromptResources, CheckoutAndGatewayManagedInstalls) {
    testsupport::TempDir dir;
    const config::ProjectLayout layout{dir.path(), dir.path(), dir / "res"};
    // With neither a prompts folder nor a checkout marker, the absence of prompts is normal for
    // the install and not an error.
    EXPECT_EQ(prompt_resources_state(layout), "skipped (gateway-managed)");
    // An empty prompts folder already changes the answer: once it exists, the files are expected
    // to be there.
    fs::create_directories(dir / "res" / "prompts");
    EXPECT_EQ(prompt_resources_state(layout), "missing");
    for (const auto name : kPromptResources) write_file(dir / "res" / name, "prompt");
    EXPECT_EQ(prompt_resources_state(layout), "ok");
    fs::remove(dir / "res" / kPromptResources[4]);
    // No prompts folder remains, which was the "skipped" situation at the start of the test; the
    // CMakeLists.txt added next is what makes the result "missing".
    fs::remove_all(dir / "res" / "prompts");
    write_file(dir / "CMakeLists.txt", "");  // a development checkout must have them
    EXPECT_EQ(prompt_resources_state(layout), "missing");
}

TEST_F(RunFolders, StatusTablePadsByCharacters) {
    const fs::path w = dir / "clip_output";
    write_file(w / "structured_data" / "metadata.json", std::string(1536, 'm'));
    write_file(w / "structured_data" / "sentences.json", "");
    for (const char* k : {"s1.jpg", "s2.jpg", "s3.jpg"}) write_file(w / "structured_data" / "keyframes" / k, "jpg");
    write_file(w / "clip+拉片.md", std::string(2048, 's'));
    // An existing but empty folder is ok with 0 items; folders are counted by entries, files by
    // size.
    fs::create_directories(w / "script_candidates");
    write_file(w / "breakdown.csv", std::string(100, 'c'));
    const auto r = run({"status", w.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // "clip+拉片.md" has 10 characters but 14 UTF-8 bytes. Padding by bytes would move its Status
    // column four places to the left.
    EXPECT_EQ(r.out, "Output status: " + w.string() + "\n"
                     "Layer      File                         Status   Size/Count\n"
                     "Layer 0    metadata                     ok       1.5 KB\n"
                     "Layer 0    sentences                    ok       0.0 KB\n"
                     "Layer 0    shots                        x        -\n"
                     "Layer 0    aligned                      x        -\n"
                     "Layer 0    keyframes/                   ok       3 items\n"
                     "Layer 1    annotations                  x        -\n"
                     "Layer 2    clip+拉片.md                   ok       2.0 KB\n"
                     "Layer 2    script candidate             ok       0 items\n"
                     "Layer 2    script validation            x        -\n"
                     "Layer 2    analysis                     x        -\n"
                     "Layer 2    breakdown                    ok       0.1 KB\n");

    // A folder that does not exist is no error: the table still appears with its rows marked x.
    // The name has no "_output" ending to strip, so it is used whole in the file name.
    const auto none = run({"status", (dir / "absent").string()});
    EXPECT_EQ(none.code, 0);
    EXPECT_NE(none.out.find("Layer 2    absent+拉片.md                 x        -\n"), std::string::npos) << none.out;
}

TEST(OrphanLockLine, ElapsedNeverNegative) {
    // A negative age arises when a lock's start lies in the future, for example after a clock
    // change; it is shown as 0.0.
    runtime::OrphanLock lock{"/w", 42, 0.0, "v.mp4", "h", -3.0};
    EXPECT_EQ(orphan_lock_line("candidate: ", "/w", lock), "  candidate: /w pid=42 elapsed=0.0m video=v.mp4");
    // 12.25 is exact in binary, so it is a true tie and rounds to the even digit, 12.2 and not
    // 12.3.
    lock.age_minutes = 12.25;
    EXPECT_EQ(orphan_lock_line("", "w", lock), "  w pid=42 elapsed=12.2m video=v.mp4");
}

TEST_F(RunFolders, CleanupLocksDeletesOnlyDeadOwnersLocks) {
    const fs::path root = dir / "runs";
    // The two run folders sit below different parents, so the scan has to descend from the root to
    // find them.
    fs::create_directories(root / "a" / "dead_output");
    fs::create_directories(root / "b" / "live_output");
    const std::uint32_t dead = dead_pid();
    ASSERT_NE(dead, 0u);
    const double now = core::now_unix_seconds();
    write_lock(root / "a" / "dead_output", dead, now - 600, "/v/dead.mp4");
    // The owner is this test process, which is alive through each engine run below, so its lock
    // must survive even --apply.
    write_lock(root / "b" / "live_output", static_cast<std::uint32_t>(::getpid()), now - 60, "/v/live.mp4");
    // Both modes print the same entry behind different labels, so the text is built once, with the
    // minutes as elapsed_checked leaves them.
    const std::string entry = (root / "a" / "dead_output").string() + " pid=" + std::to_string(dead) +
                              " elapsed=<m>m video=/v/dead.mp4\n";

    const auto dry = run({"cleanup-locks", "--root", root.string()});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(elapsed_checked(dry.out, 10.0),
              "orphan pipeline locks found: 1 (dry-run)\nrerun with --apply to delete them\n  candidate: " + entry);
    // The dry run must leave the lock in place, also because the --apply run below has to find it
    // again.
    EXPECT_TRUE(fs::exists(root / "a" / "dead_output" / ".pipeline.lock"));

    const auto applied = run({"cleanup-locks", "--root", root.string(), "--apply"});
    EXPECT_EQ(applied.code, 0) << applied.err;
    EXPECT_EQ(elapsed_checked(applied.out, 10.0), "orphan pipeline locks deleted: 1\n  deleted: " + entry);
    EXPECT_FALSE(fs::exists(root / "a" / "dead_output" / ".pipeline.lock"));
    EXPECT_TRUE(fs::exists(root / "b" / "live_output" / ".pipeline.lock"));

    // The live lock is still there but is not counted, and with nothing found the hint about
    // --apply is left out as well.
    const auto only_live = run({"cleanup-locks", "--root", root.string()});
    EXPECT_EQ(only_live.out, "orphan pipeline locks found: 0 (dry-run)\n");
    // A root that does not exist counts as having no locks, even with --apply, and does not fail.
    const auto missing_root = run({"cleanup-locks", "--root", (dir / "nothing").string(), "--apply"});
    EXPECT_EQ(missing_root.code, 0);
    EXPECT_EQ(missing_root.out, "orphan pipeline locks deleted: 0\n");
}
