/*
 * Checks how resolve_python turns a worker script into a program, its arguments and extra
 * environment: the override variable comes first, then the interpreter under the engine root's
 * runtime folder, then a search of PATH. Each test builds a temporary engine root and sets or
 * clears VELMORA_PYTHON_BIN through ScopedEnv, so the machine's own setting can't decide the
 * outcome. Nothing is started here; the tests compare paths and texts, so symlinks and stub
 * scripts are enough.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "pybridge_fixtures.hpp"
#include "velmora/pybridge/interpreter.hpp"
#include "velmora/pybridge/worker_run.hpp"

using namespace velmora;
using namespace pybridge_test;

namespace {

const char* const kUnavailable = "Python runtime unavailable for retained Python worker: ";

void make_executable(const fs::path& path) {
    write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
}

// A map makes the comparison independent of the order in which the additions are listed; a
// repeated key would collapse into one entry.
std::map<std::string, std::string> env_of(const pybridge::PythonCommand& cmd) {
    return {cmd.env.begin(), cmd.env.end()};
}

}  // namespace

TEST(ResolvePython, PythonBinWins) {
    EngineRoot engine;
    // The script is never created in these tests: resolve_python passes its path on without
    // needing the file.
    const fs::path script = engine.layout.python_root / "pellix.py";
    fs::create_directories(engine.layout.root / "runtime" / "python");
    // Puts the second choice in place, so the override has to beat a candidate that is really
    // there.
    fs::create_symlink("/usr/bin/python3", pybridge::runtime_python_path(engine.layout));

    ScopedEnv bin("VELMORA_PYTHON_BIN", " /opt/py/bin/python3");
    auto chosen = pybridge::resolve_python(engine.layout, script);
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(chosen->program, " /opt/py/bin/python3");  // as set, untrimmed
    EXPECT_EQ(chosen->args, (std::vector<std::string>{script.string()}));
    EXPECT_TRUE(chosen->env.empty());
    EXPECT_EQ(chosen->label, "VELMORA_PYTHON_BIN= /opt/py/bin/python3");

    // Blank is an error even though the runtime interpreter exists.
    for (const char* blank : {"", "  \t"}) {
        bin.set("VELMORA_PYTHON_BIN", blank);
        auto refused = pybridge::resolve_python(engine.layout, script);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  std::string(kUnavailable) +
                      "VELMORA_PYTHON_BIN is set but empty. Install Python 3 or uv, or set VELMORA_PYTHON_BIN to a "
                      "valid Python interpreter. Worker entrypoint: " + script.string());
    }
}

TEST(ResolvePython, RuntimeInterpreterGetsItsEnvironment) {
    EngineRoot engine;
    ScopedEnv bin("VELMORA_PYTHON_BIN", std::nullopt);
    ScopedEnv path("PATH", "/usr/local/bin:/usr/bin");
    const fs::path script = engine.layout.python_root / "pellix.py";
    fs::create_directories(engine.layout.root / "runtime" / "python");
    fs::create_symlink("/usr/bin/python3", pybridge::runtime_python_path(engine.layout));
    const auto runtime = pybridge::runtime_python_path(engine.layout).string();

    struct Case {
        std::optional<std::string> transcribe;
        bool bin_folder;
        std::map<std::string, std::string> env;
    };
    const std::string bin_path = (engine.layout.root / "bin").string() + ":/usr/local/bin:/usr/bin";
    // The rows share one engine root, and the bin folder stays once it is made, so the row that
    // creates it must come last. A blank PELLIX_TRANSCRIBE counts as unset and gets the "openai"
    // default, while "gemini" is left alone and so is missing from the additions.
    const Case cases[] = {
        {std::nullopt, false, {{"PELLIX_TRANSCRIBE", "openai"}, {"PELLIX_OPENAI_TRANSCRIBE_FALLBACK", "0"}}},
        {" ", false, {{"PELLIX_TRANSCRIBE", "openai"}, {"PELLIX_OPENAI_TRANSCRIBE_FALLBACK", "0"}}},
        {"gemini", true, {{"PELLIX_OPENAI_TRANSCRIBE_FALLBACK", "0"}, {"PATH", bin_path}}},
    };
    // Cleared so that the "0" default shows up in every row; a value from the shell could change
    // the expected additions.
    ScopedEnv fallback("PELLIX_OPENAI_TRANSCRIBE_FALLBACK", std::nullopt);
    for (const auto& c : cases) {
        ScopedEnv transcribe("PELLIX_TRANSCRIBE", c.transcribe);
        if (c.bin_folder) fs::create_directories(engine.layout.root / "bin");
        auto chosen = pybridge::resolve_python(engine.layout, script);
        ASSERT_TRUE(chosen) << chosen.error().display();
        EXPECT_EQ(chosen->program, runtime);
        EXPECT_EQ(chosen->label, runtime);
        EXPECT_EQ(env_of(*chosen), c.env) << c.transcribe.value_or("<unset>");
    }
}

TEST(ResolvePython, PathLookupOrder) {
    EngineRoot engine;
    ScopedEnv bin("VELMORA_PYTHON_BIN", std::nullopt);
    ScopedEnv root("VELMORA_ENGINE_ROOT", std::nullopt);
    const fs::path script = "/py/pellix.py";
    const auto tools = engine.dir / "tools";
    // Folder "a" is never created, so the search also has to pass over a PATH entry that doesn't
    // exist.
    ScopedEnv path("PATH", (tools / "a").string() + ":" + (tools / "b").string());

    auto none = pybridge::resolve_python(engine.layout, script);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().display().find("no uv, python3, or python executable was found on PATH. "),
              std::string::npos);

    // The stubs arrive from least to most preferred (python, python3, uv) and none is removed, so
    // each step shows the newcomer beating those already there. All sit in one folder: this fixes
    // the order of names, not how names rank across folders.
    make_executable(tools / "b" / "python");
    auto python = pybridge::resolve_python(engine.layout, script);
    ASSERT_TRUE(python);
    EXPECT_EQ(python->program, (tools / "b" / "python").string());

    make_executable(tools / "b" / "python3");
    EXPECT_EQ(pybridge::resolve_python(engine.layout, script)->program, (tools / "b" / "python3").string());

    make_executable(tools / "b" / "uv");
    auto uv = pybridge::resolve_python(engine.layout, script);
    ASSERT_TRUE(uv);
    EXPECT_EQ(uv->program, (tools / "b" / "uv").string());
    EXPECT_EQ(uv->args, (std::vector<std::string>{"run", "--no-sync", "python", "/py/pellix.py"}));
    EXPECT_TRUE(uv->env.empty());  // only the runtime interpreter gets additions
}
