// Subcommands handed to retained Python workers, and the process command's crash hook.
#include <gtest/gtest.h>

#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/commands/legacy_forwarding.hpp"
#include "velmora/cli/program/panic_hook.hpp"
#include "velmora/core/io.hpp"

using namespace velmora;
using namespace velmora::cli;
using namespace velmora::cli::testing;
using core::Json;

namespace {

// Each worker writes its argument list (the command name first) to $WORKER_ARGS_OUT and exits with $WORKER_EXIT.
class Workers : public EngineFixture {
protected:
    // The base SetUp has to come first, since it creates the Python root and sets the variables
    // that point the engine at the scratch folders.
    void SetUp() override {
        EngineFixture::SetUp();
        std::string manifest = R"({"workers": [)";
        const char* commands[] = {"person-probe", "ui", "name-characters", "process", "annotate"};
        for (const char* command : commands) {
            // The text ends in '[' only before the first entry, so a comma goes in front of each
            // later entry and none trails the last.
            if (manifest.back() != '[') manifest += ",";
            manifest += std::string(R"({"command": ")") + command +
                        R"(", "worker": "w", "version": "1", "entrypoint": "worker.py"})";
        }
        // The manifest sits under the engine root, while the script it names as entrypoint goes
        // into the separate Python root.
        write_file(engine_root() / "python" / "worker_manifest.json", manifest + "]}");
        write_file(python_root() / "worker.py",
                   "import json, os, sys\n"
                   "print('worker says hi', flush=True)\n"
                   "json.dump(sys.argv[1:], open(os.environ['WORKER_ARGS_OUT'], 'w'))\n"
                   "sys.exit(int(os.environ.get('WORKER_EXIT', '0')))\n");
        env.set("VELMORA_PYTHON_BIN", "/usr/bin/python3").set("WORKER_ARGS_OUT", args_out().string());
    }
    fs::path args_out() const { return dir / "worker-args.json"; }
    // A failed read becomes a null Json, which equals no expected array. The file outlives each
    // run, so successive calls within a test use different lists and a leftover cannot pass for a
    // fresh one.
    Json worker_args() const { return core::read_json_checked(args_out()).value_or(Json()); }
};

class CrashHook : public EngineFixture {};

}  // namespace

// Whole vectors are compared, so order counts as much as content: `fresh` is set first below, yet
// --fresh must come out last.
TEST(ProcessLegacyArgs, FixedOrderOnlyWhatIsSet) {
    ProcessArgs args;
    args.video = "/v/ep 1.mp4";
    EXPECT_EQ(process_legacy_worker_args(args), (std::vector<std::string>{"process", "/v/ep 1.mp4"}));
    args.fresh = true;
    args.skip_csv = true;
    args.episode_count = 3;
    args.force = true;
    args.product_output = true;
    args.skip_layer1 = true;
    args.output_root = "/out";
    args.expected_hold_credits = 9;  // never forwarded
    // Also set but absent from the expected list, like the hold credits above.
    args.gateway_job_id = "job";
    EXPECT_EQ(process_legacy_worker_args(args),
              (std::vector<std::string>{"process", "/v/ep 1.mp4", "--skip-layer1", "--skip-csv", "--episode-count", "3",
                                        "--output-root", "/out", "--product-output", "--force", "--fresh"}));
    // The command name always leads, even with nothing to forward. No engine or manifest is set up
    // in this test, so it covers list building alone.
    EXPECT_EQ(forward_worker_args("person-probe", {}), (std::vector<std::string>{"person-probe"}));
    EXPECT_EQ(forward_worker_args("usage", {{"--x", "-y"}}), (std::vector<std::string>{"usage", "--x", "-y"}));
}

TEST_F(Workers, PersonProbeRunsTheWorkerAndPassesItsExitCodeOn) {
    const auto ok = run({"person-probe"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    // An exact match: the engine may add nothing of its own to the worker's standard output.
    EXPECT_EQ(ok.out, "worker says hi\n");
    EXPECT_EQ(worker_args(), Json::array({"person-probe"}));

    // The engine inherits this process's environment and the worker sees it in turn, so the script
    // now exits with 3.
    env.set("WORKER_EXIT", "3");
    // The path with a space must stay one argument, and both "--" and the unknown "-k" must reach
    // the worker untouched.
    const auto failed = run({"person-probe", "--work-dir", "/w x", "--", "-k"});
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.out, "worker says hi\n");
    // rfind at position 0 is a prefix test. Prefix and suffix are checked separately because the
    // command text between them depends on the scratch paths.
    EXPECT_EQ(failed.err.rfind("error: command failed: ", 0), 0u) << failed.err;
    EXPECT_TRUE(failed.err.ends_with(" exited with Some(3)\n")) << failed.err;
    EXPECT_EQ(worker_args(), (Json::array({"person-probe", "--work-dir", "/w x", "--", "-k"})));
}

TEST_F(Workers, NoManifestIsTheLayoutError) {
    // Only the manifest goes; worker.py stays in place, so the failure can be put down to the
    // manifest alone.
    fs::remove(engine_root() / "python" / "worker_manifest.json");
    const auto r = run({"person-probe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("worker_manifest.json"), std::string::npos) << r.err;
}

// The gate keeps the delivered engine from these; the handlers run in this process.
TEST_F(Workers, LegacyHandlersHandTheirListsOn) {
    ASSERT_TRUE(run_ui());
    EXPECT_EQ(worker_args(), Json::array({"ui"}));
    // The folder is never created. The script merely records its arguments, so only the forwarded
    // path matters here, as with clip.mp4 below.
    ASSERT_TRUE(run_name_characters_legacy({dir / "clip_output"}));
    EXPECT_EQ(worker_args(), Json::array({"name-characters", (dir / "clip_output").string()}));
    ProcessArgs process;
    process.video = dir / "clip.mp4";
    process.skip_episodes = true;
    ASSERT_TRUE(run_process_legacy(process));
    EXPECT_EQ(worker_args(), Json::array({"process", (dir / "clip.mp4").string(), "--skip-episodes"}));
    ASSERT_TRUE(forward_legacy_command("annotate", {{"w"}}));
    EXPECT_EQ(worker_args(), Json::array({"annotate", "w"}));

    // Refused before anything is looked up, even without an engine.
    env.set("VELMORA_ENGINE_ROOT", (dir / "nowhere").string());
    process.characters = dir / "chars.json";
    const auto refused = run_process_legacy(process);
    ASSERT_FALSE(refused);
    // The engine root now names a folder that does not exist, so a lookup made first would have
    // given another error. The exact text shows that the option check precedes it.
    EXPECT_EQ(refused.error().display(), "--characters 只有原生流水线支持，process-legacy 会把它丢掉；二选一");
}

// Each case runs in a child because a crash ends the process it happens in; the log file is what
// remains to inspect.
TEST_F(CrashHook, WritesOneLineIntoThePipelineLog) {
    const fs::path w = dir / "clip_output";
    struct Case {
        const char* how;
        bool crashes;
        std::string logged;  // the message after "[secs] "
    };
    const std::vector<Case> cases = {
        {"thread", true, "process-native panic: uncaught exception std::runtime_error: batch worker lost its shots"},
        {"terminate", true, "process-native panic: std::terminate called without an active exception"},
        {"twice", true, "process-native panic: first report"},
        {"none", false, ""},
    };
    for (const auto& c : cases) {
        // Clearing the folder keeps one case's log from reaching the next, which the "none" case
        // needs to show that no file appears.
        fs::remove_all(w);
        const auto r = run_child({VELMORA_PANIC_PROBE_PATH, w.string(), c.how});
        // Any non-zero code counts as a crash, whether an exit status or 128 + signal, such as 134
        // for SIGABRT.
        EXPECT_EQ(r.code != 0, c.crashes) << c.how << " " << r.code;
        const std::string log = read_file(w / "pipeline.log");
        if (c.logged.empty()) {
            EXPECT_FALSE(fs::exists(w / "pipeline.log")) << c.how;
            continue;
        }
        ASSERT_EQ(log.front(), '[') << c.how;
        const auto close = log.find("] ");
        // The seconds vary, so the comparison starts two characters past the first "] ". It runs
        // to the end of the file, so in the "twice" case a second report would fail it.
        EXPECT_EQ(log.substr(close + 2), c.logged + "\n") << c.how;
    }
}

TEST(CrashReport, LongReportsAreCutAt300Characters) {
    testsupport::TempDir dir;
    PanicHook hook(dir.path());
    // 100 + 250 + 1 characters make 351; the cut at 300 keeps every 'a' and 200 of the 'z', and
    // drops the multi-byte tail.
    hook.record(std::string(100, 'a') + std::string(250, 'z') + "尾");
    // The log must still end with the first report, so this later one may not be appended.
    hook.record("ignored");
    const std::string log = read_file(dir / "pipeline.log");
    EXPECT_TRUE(log.ends_with("] process-native panic: " + std::string(100, 'a') + std::string(200, 'z') + "\n")) << log;
    // An int carries no message, so the description falls back to the type's name.
    EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "uncaught exception int");
}
