/*
 * Checks the path lookups partly by direct calls and partly through a small probe program. Lookups
 * that depend on the environment, the current folder or the program's own location run in the
 * probe, started by a shell with a cleared environment, and the tests compare its printed text.
 * Direct calls cover functions that work on the paths they are given.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "velmora/config/paths.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora::config;

namespace {

using velmora::testsupport::TempDir;

// The permission is set separately because a stream creates files without execute bits.
void touch(const fs::path& p, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    if (executable) ::chmod(p.c_str(), 0755);
}

// A copy of the probe outside the checkout, so the lookups don't find the source tree from it.
const fs::path& probe_copy() {
    // Runs once per test process, so the probes share one copy. mkdtemp writes the final name into
    // its argument, which is why tmpl must be a modifiable string.
    static const fs::path copy = [] {
        std::string tmpl = (fs::temp_directory_path() / "velmora-probe-XXXXXX").string();
        fs::path dir = ::mkdtemp(tmpl.data());
        fs::copy_file(VELMORA_PROBE_PATH, dir / "probe");
        return dir / "probe";
    }();
    return copy;
}

// Runs the probe under `env -i` with only the given variables, in `cwd`.
std::string probe(const std::string& env, const std::string& args, const fs::path& cwd = "/") {
    // env goes into the shell command unquoted so that it can hold several assignments; a value
    // with spaces must bring its own quotes. The paths are wrapped in single quotes and so must
    // not contain one.
    const std::string cmd = "cd '" + cwd.string() + "' && env -i " + env + " '" + probe_copy().string() + "' " + args;
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        std::array<char, 512> buf{};
        while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
        ::pclose(f);
    }
    // Drops just the final line break; the breaks between the three layout lines stay and are part
    // of the expected text.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

// Covers each fallback in turn. Blank values are quoted as whole assignments so that the shell
// keeps their spaces, and the last case has no variables at all.
TEST(DataDir, LookupOrder) {
    struct Case {
        std::string env, expected;
    };
    const Case cases[] = {
        {"VELMORA_DATA_DIR=/d HOME=/h", "/d"},
        {"'VELMORA_DATA_DIR=   ' HOME=/h", "/h/.local/share/Velmora"},
        {"XDG_DATA_HOME=/x HOME=/h", "/x/Velmora"},
        {"'XDG_DATA_HOME= ' HOME=/h", "/h/.local/share/Velmora"},
        {"", "./.local/share/Velmora"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe(c.env, "data_dir"), c.expected) << c.env;
}

// The same PATH is used with and without an engine root, so only the root can explain the
// different ffmpeg result. The ffprobe lookup finds its file through the .exe fallback.
TEST(FindTool, EngineRootBinWinsOverPath) {
    TempDir dir;
    touch(dir.path() / "engine" / "bin" / "ffmpeg", true);
    touch(dir.path() / "onpath" / "ffmpeg", true);
    touch(dir.path() / "onpath" / "ffprobe.exe", true);
    // The "empty" folder is never created, which shows that a missing PATH entry is skipped.
    const std::string path = "PATH=" + (dir.path() / "empty").string() + ":" + (dir.path() / "onpath").string();
    EXPECT_EQ(probe("VELMORA_ENGINE_ROOT=" + (dir.path() / "engine").string() + " " + path, "find_tool ffmpeg"),
              (dir.path() / "engine" / "bin" / "ffmpeg").string());
    EXPECT_EQ(probe(path, "find_tool ffmpeg"), (dir.path() / "onpath" / "ffmpeg").string());
    EXPECT_EQ(probe(path, "find_tool ffprobe"), (dir.path() / "onpath" / "ffprobe.exe").string());
    EXPECT_EQ(probe(path, "find_tool nothere"), "<none>");
    EXPECT_EQ(probe("", "find_tool ffmpeg"), "<none>");
}

TEST(Layout, RuntimeRootMarkers) {
    TempDir dir;
    // create_directories makes the last component a folder too, so the manifest name exists here
    // without being a file.
    fs::create_directories(dir.path() / "a" / "python" / "worker_manifest.json");
    fs::create_directories(dir.path() / "a" / "bin");
    EXPECT_FALSE(is_runtime_root(dir.path() / "a"));  // manifest is a folder
    touch(dir.path() / "b" / "python" / "worker_manifest.json");
    EXPECT_FALSE(is_runtime_root(dir.path() / "b"));
    fs::create_directories(dir.path() / "b" / "bin");
    EXPECT_TRUE(is_runtime_root(dir.path() / "b"));
    // Neither x nor y carries markers, so the search has to climb two levels to b.
    fs::create_directories(dir.path() / "b" / "x" / "y");
    EXPECT_EQ(find_workspace_root(dir.path() / "b" / "x" / "y"), dir.path() / "b");
}

// from_root reads VELMORA_PYTHON_ROOT and VELMORA_RESOURCE_ROOT, so these expectations need both
// to be unset or blank in the test process. The root comes back canonical, so the temporary path
// must be free of links for the comparisons to hold.
TEST(Layout, FromRootDefaultsAndOverrides) {
    TempDir dir;
    const auto root = dir.path() / "engine";
    fs::create_directories(root);
    auto layout = ProjectLayout::from_root(root);
    ASSERT_TRUE(layout);
    // With no prompts or speaker_profiles folder, the resource root follows the Python root, which
    // is the parent.
    EXPECT_EQ(layout->python_root, dir.path());
    EXPECT_EQ(layout->resource_root, dir.path());

    fs::create_directories(root / "runtime" / "python-root");
    fs::create_directories(root / "prompts");
    layout = ProjectLayout::from_root(root);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->python_root, root / "runtime" / "python-root");
    EXPECT_EQ(layout->resource_root, root);

    EXPECT_EQ(ProjectLayout::from_root("/").error().display(), "invalid project layout: engine root has no parent");
    EXPECT_TRUE(ProjectLayout::from_root(dir.path() / "missing").error().is_not_found());
}

// The manifest and speaker_profiles mark rt as a root. It has no runtime/python-root, so the
// second printed line is its parent.
TEST(Layout, DiscoveryInChildProcess) {
    TempDir dir;
    const auto root = dir.path() / "rt";
    touch(root / "python" / "worker_manifest.json");
    fs::create_directories(root / "speaker_profiles");
    fs::create_directories(root / "work" / "deep");
    // Found from the current folder upward.
    EXPECT_EQ(probe("", "layout", root / "work" / "deep"),
              root.string() + "\n" + dir.path().string() + "\n" + root.string());
    // Python root override naming a missing folder: Io naming that path.
    const auto bad = dir.path() / "nope";
    EXPECT_EQ(probe("VELMORA_ENGINE_ROOT=" + root.string() + " VELMORA_PYTHON_ROOT=" + bad.string(), "layout"),
              "error: I/O error at " + bad.string() + ": No such file or directory (os error 2)");
    // This resolves to the temporary folder above rt. The search only climbs, so the root lying
    // below is not found.
    EXPECT_EQ(probe("", "layout", dir.path() / "rt" / ".."),
              "error: invalid project layout: could not locate native version workspace root");
}

// Both videos give the same folder: the first gets ep1_output added, the second already lies in
// it.
TEST(OutputDir, ForVideo) {
    TempDir dir;
    touch(dir.path() / "v" / "ep1.mp4");
    touch(dir.path() / "v" / "ep1_output" / "ep1.mp4");
    EXPECT_EQ(*output_dir_for_video(dir.path() / "v" / "ep1.mp4", std::nullopt), dir.path() / "v" / "ep1_output");
    EXPECT_EQ(*output_dir_for_video(dir.path() / "v" / "ep1_output" / "ep1.mp4", std::nullopt),
              dir.path() / "v" / "ep1_output");
    // A relative output root is kept as given and need not exist.
    EXPECT_EQ(*output_dir_for_video(dir.path() / "v" / "ep1.mp4", fs::path("out")), fs::path("out") / "ep1_output");
    auto missing = output_dir_for_video(dir.path() / "none.mp4", std::nullopt);
    ASSERT_FALSE(missing);
    // The error carries the path as the caller passed it.
    EXPECT_EQ(missing.error().path, dir.path() / "none.mp4");
}

TEST(FormatHms, Table) {
    struct Case {
        double in;
        const char* out;
    };
    // 360000 seconds are 100 hours, so the hour field grows to three digits, and 59.999 is cut to
    // 59 instead of rounding up to a minute.
    const Case cases[] = {{3725.9, "01:02:05"}, {-3, "00:00:00"}, {360000, "100:00:00"},
                          {0, "00:00:00"},      {std::nan(""), "00:00:00"}, {59.999, "00:00:59"}};
    for (const auto& c : cases) EXPECT_EQ(format_hms(c.in), c.out) << c.in;
    // Far above the 64-bit range, so this takes the clamping branch; only a nonempty result is
    // asked for.
    EXPECT_FALSE(format_hms(1e300).empty());
}
