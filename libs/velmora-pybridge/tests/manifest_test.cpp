/*
 * Fixes the rules of the worker manifest: which JSON loads, which entry a command line selects and
 * which script paths an entry may name. The tests follow the order of use: load_worker_manifest
 * parses the file, find_worker picks an entry by the first argument, validate_worker_entrypoint
 * vets the relative path and resolve_worker_entrypoint joins it to a root. The last test puts the
 * manifest from the source tree through the same functions, so editing that manifest or moving a
 * script can make it fail.
 */
#include <gtest/gtest.h>

#include <set>

#include "pybridge_fixtures.hpp"
#include "velmora/pybridge/manifest.hpp"

using namespace velmora;
using namespace pybridge_test;
using pybridge::WorkerSpec;

TEST(WorkerManifest, StrictSchema) {
    EngineRoot engine;
    const std::string ok_entry = R"({"command":"c","worker":"w","version":"1"})";
    struct Case {
        std::string text;
        std::string error;  // empty: loads
    };
    // Only known fields are strict about repeats: "note" and "x" appear twice and still load,
    // while a second `version` or `workers` is refused. Null is accepted for `owner` but not for
    // `entrypoint`, which has to be left out to get its default.
    const Case cases[] = {
        {"{\"workers\":[" + ok_entry + "]}", ""},
        {R"({"workers":[{"command":"c","worker":"w","version":"1","owner":null,"note":1,"note":2}],"x":0,"x":1})", ""},
        {R"({"workers":[{"command":"c","worker":"w","version":"1","version":"2"}]})", "duplicate field `version`"},
        {R"({"workers":[],"workers":[]})", "duplicate field `workers`"},
        {"\xEF\xBB\xBF{\"workers\":[]}", "byte order mark"},
        {R"({"workers":[{"command":"c","worker":"w","version":1}]})",
         "invalid type: integer, expected a string for `version` in workers[0]"},
        {R"({"workers":[{"command":"c","worker":"w","version":"1","entrypoint":null}]})",
         "invalid type: null, expected a string for `entrypoint`"},
        {R"({"workers":[{"command":"c","worker":"w","version":"1","owner":3}]})",
         "expected a string or null for `owner`"},
        {R"({"workers":[{"worker":"w","version":"1"}]})", "missing field `command` in workers[0]"},
        {R"({"worker":[]})", "missing field `workers`"},
        {R"({"workers":{}})", "expected a sequence for `workers`"},
        {R"({"workers":["c"]})", "expected struct WorkerSpec in workers[0]"},
        {R"([])", "expected struct WorkerManifest"},
        {R"({"workers":[]} x)", "parse error"},
    };
    // Rows that load share one expectation, so each must describe the entry c/w/1 with no
    // entrypoint, owner or reason; it then also proves the defaults "pellix.py" and "python_root".
    // For the other rows the error text only has to occur somewhere in the message.
    for (const auto& c : cases) {
        engine.write_manifest(c.text);
        auto manifest = pybridge::load_worker_manifest(engine.manifest());
        if (c.error.empty()) {
            ASSERT_TRUE(manifest) << c.text << "\n" << manifest.error().display();
            ASSERT_EQ(manifest->workers.size(), 1u);
            EXPECT_EQ(manifest->workers[0], (WorkerSpec{"c", "w", "1", "pellix.py", "python_root", {}, {}}));
        } else {
            ASSERT_FALSE(manifest) << c.text;
            EXPECT_EQ(manifest.error().kind, core::ErrorKind::Json) << c.text;
            EXPECT_EQ(manifest.error().path, engine.manifest());
            EXPECT_NE(manifest.error().display().find(c.error), std::string::npos) << manifest.error().display();
        }
    }

    // The byte 0xFF can't occur in UTF-8. The failure is reported as Io, not Json, so callers can
    // tell an unreadable file from a malformed document.
    engine.write_manifest("{\"workers\":[{\"command\":\"\xff\"}]}");
    auto not_utf8 = pybridge::load_worker_manifest(engine.manifest());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, core::ErrorKind::Io);
    auto missing = pybridge::load_worker_manifest(engine.dir / "nowhere.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

TEST(WorkerManifest, FindWorker) {
    EngineRoot engine;
    engine.write_manifest(R"({"workers":[
        {"command":"probe","worker":"first","version":"1","owner":"media","retained_reason":"why"},
        {"command":"probe","worker":"second","version":"2"},
        {"command":"Other","worker":"o","version":"1","entrypoint":"x.py","entrypoint_root":"engine_root"}]})");
    // The name is trimmed before the lookup and later arguments play no part in it. Two entries
    // claim "probe", and the first in file order wins.
    auto first = pybridge::find_worker(engine.layout, {" probe\t", "--flag"});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, (WorkerSpec{"probe", "first", "1", "pellix.py", "python_root", "media", "why"}));

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Matching is case-sensitive: "other" doesn't find the entry "Other".
    const Case cases[] = {
        {{}, "pybridge command is empty"},
        {{"  "}, "pybridge command is empty"},
        {{"other"}, "pybridge worker 'other' is not listed in " + engine.manifest().string()},
    };
    for (const auto& c : cases) {
        auto spec = pybridge::find_worker(engine.layout, c.args);
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error().display(), c.error);
    }
    // A blank name is refused before the manifest is read.
    fs::remove(engine.manifest());
    EXPECT_EQ(pybridge::find_worker(engine.layout, {""}).error().display(), "pybridge command is empty");
    // The same absent file does surface for a usable name, which shows that the blank name above
    // was refused without touching it.
    EXPECT_TRUE(pybridge::find_worker(engine.layout, {"probe"}).error().is_not_found());
}

TEST(WorkerManifest, Entrypoints) {
    struct Case {
        std::string entrypoint;
        std::string resolved;  // empty: refused
    };
    // Surrounding blanks are trimmed, but a leading "./" is kept as written. A ".." component is
    // refused wherever it stands, even in "a/../w.py", which would still end up inside the root.
    const Case cases[] = {
        {" pellix.py ", "pellix.py"}, {"./tools/w.py", "./tools/w.py"}, {"a/b.py", "a/b.py"},
        {"", ""},                     {"   ", ""},                      {"/abs/w.py", ""},
        {"../w.py", ""},              {"a/../w.py", ""},               {"a/..", ""},
    };
    for (const auto& c : cases) {
        auto entry = pybridge::validate_worker_entrypoint(c.entrypoint);
        if (c.resolved.empty()) {
            ASSERT_FALSE(entry) << c.entrypoint;
            // The message quotes the entrypoint as given, blanks included, not the trimmed form.
            EXPECT_EQ(entry.error().display(), "invalid pybridge worker entrypoint: " + c.entrypoint);
        } else {
            ASSERT_TRUE(entry) << c.entrypoint;
            EXPECT_EQ(*entry, c.resolved);
        }
    }

    // The two roots differ so that the prefix of the result tells which one was used. None of
    // these paths exists, so resolving is a matter of joining text, not of looking at the disk.
    const config::ProjectLayout layout{"/engine", "/py", "/engine"};
    WorkerSpec spec{"c", "w", "1", "pellix.py", "python_root", {}, {}};
    EXPECT_EQ(*pybridge::resolve_worker_entrypoint(layout, spec, "pellix.py"), "/py/pellix.py");
    spec.entrypoint_root = "engine_root";
    // The script comes from the last argument: spec.entrypoint still says "pellix.py" here and has
    // no effect on the result.
    EXPECT_EQ(*pybridge::resolve_worker_entrypoint(layout, spec, "python/w.py"), "/engine/python/w.py");
    // Root names are matched by exact case, and an unknown one is an error instead of falling back
    // to a default.
    spec.entrypoint_root = "Python_root";
    EXPECT_EQ(pybridge::resolve_worker_entrypoint(layout, spec, "w.py").error().display(),
              "invalid pybridge worker entrypoint_root: Python_root");
}

TEST(WorkerManifest, ShippedManifestListsEveryCommand) {
    auto manifest = pybridge::load_worker_manifest(fs::path(VELMORA_SOURCE_DIR) / "python" / "worker_manifest.json");
    ASSERT_TRUE(manifest) << manifest.error().display();
    // A set drops repeated commands, and the check below only looks for absent ones, so extra or
    // duplicate manifest entries don't fail this test. Removing or renaming a listed command does.
    std::set<std::string> commands;
    for (const auto& spec : manifest->workers) {
        commands.insert(spec.command);
        ASSERT_TRUE(pybridge::validate_worker_entrypoint(spec.entrypoint));
        const config::ProjectLayout layout{VELMORA_SOURCE_DIR, fs::path(VELMORA_SOURCE_DIR) / "runtime" / "python-root",
                                           VELMORA_SOURCE_DIR};
        auto script = pybridge::resolve_worker_entrypoint(layout, spec, spec.entrypoint);
        ASSERT_TRUE(script);
        EXPECT_TRUE(fs::is_regular_file(*script)) << *script;
    }
    for (const char* command : {"person-probe", "detect-shots-pyscenedetect", "compare-transcribe-chunk", "process",
                                "transcribe", "generate", "name-characters", "ui", "annotate", "script", "refine",
                                "episodes", "identity-fusion", "backfill-speakers", "refine-unresolved",
                                "apply-unresolved-review", "ab-test-layer1", "compare-transcribe", "usage", "cleanup"})
        EXPECT_TRUE(commands.count(command)) << command;
    // "pellix.py" is the script an entry gets when it names none, so it is checked in its own
    // right.
    EXPECT_TRUE(fs::is_regular_file(fs::path(VELMORA_SOURCE_DIR) / "runtime" / "python-root" / "pellix.py"));
}
