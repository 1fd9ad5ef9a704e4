#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;
    std::string out;  // stdout and stderr together
};

// Runs `program args` with DISPLAY and WAYLAND_DISPLAY cleared, so no window can open.
Outcome run(const fs::path& program, const std::string& args) {
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY '" + program.string() + "' " + args + " 2>&1";
    Outcome o;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) o.out += buf;
    int status = p ? pclose(p) : -1;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

TEST(VelmoraAppProcess, VersionAndStartFailureWithoutDisplay) {
    struct Case {
        const char* args;
        int code;
        const char* out;
    } cases[] = {
        {"--version", 0, "Velmora 0.4.26\n"},
        {"-V", 0, "Velmora 0.4.26\n"},
        {"--smoke --version", 0, "Velmora 0.4.26\n"},
        {"x --version", 0, "Velmora 0.4.26\n"},
        // Not the version option, and no display: the window cannot open.
        {"-v", 101, "failed to run Velmora desktop"},
        {"--VERSION", 101, "failed to run Velmora desktop"},
        {"/tmp/some/video.mp4", 101, "failed to run Velmora desktop"},
        {"--display=:99", 101, "failed to run Velmora desktop"},
        {"", 101, "failed to run Velmora desktop"},
    };
    for (const Case& c : cases) {
        Outcome o = run(VELMORA_APP_PATH, c.args);
        EXPECT_EQ(o.code, c.code) << c.args << ": " << o.out;
        if (c.code == 0) EXPECT_EQ(o.out, c.out) << c.args;
        else EXPECT_TRUE(o.out.starts_with(c.out)) << c.args << ": " << o.out;
    }
}

TEST(VelmoraAppProcess, SmokeFindsTheEngineBesideTheProgram) {
    EXPECT_EQ(run(VELMORA_APP_PATH, "--smoke").out, "Velmora desktop smoke: ok\n");  // the build tree's bin/velmora

    struct Case {
        const char* layout;  // what sits beside the copy
        int code;
        const char* out;
    } cases[] = {
        {"bin-file", 0, "Velmora desktop smoke: ok\n"},
        {"bin-folder", 1, "Velmora desktop smoke: failed: processing engine not found\n"},
        {"beside", 0, "Velmora desktop smoke: ok\n"},
        {"bin-folder+beside", 0, "Velmora desktop smoke: ok\n"},
        {"nothing", 1, "Velmora desktop smoke: failed: processing engine not found\n"},
    };
    for (const Case& c : cases) {
        velmora::testsupport::TempDir dir;
        fs::copy_file(VELMORA_APP_PATH, dir / "VelmoraApp");
        std::string layout = c.layout;
        if (layout == "bin-file") velmora::testsupport::write_file(dir / "bin" / "velmora", "");
        if (layout.starts_with("bin-folder")) fs::create_directories(dir / "bin" / "velmora");
        if (layout.ends_with("beside")) velmora::testsupport::write_file(dir / "velmora", "");
        Outcome o = run(dir / "VelmoraApp", "--smoke");
        EXPECT_EQ(o.code, c.code) << c.layout;
        EXPECT_EQ(o.out, c.out) << c.layout;
    }
}

}  // namespace
