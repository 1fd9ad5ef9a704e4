/*
 * Checks where the engine is looked for beside the desktop program, first as plain path mapping
 * and then against entries made in a temporary directory.
 */
#include <gtest/gtest.h>

#include "velmora/desktop/engine/engine_available.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

TEST(EngineAvailable, CandidatesFollowTheProgramName) {
    EXPECT_EQ(engine_candidates("/opt/v/VelmoraApp"),
              (std::vector<fs::path>{"/opt/v/bin/velmora", "/opt/v/velmora"}));
    // The extension is carried over in lower case: .EXE gives velmora.exe.
    EXPECT_EQ(engine_candidates("/opt/v/VelmoraApp.EXE"),
              (std::vector<fs::path>{"/opt/v/bin/velmora.exe", "/opt/v/velmora.exe"}));
    EXPECT_EQ(engine_candidates("VelmoraApp"), (std::vector<fs::path>{"./bin/velmora", "./velmora"}));
}

TEST(EngineAvailable, OnlyARegularFileCounts) {
    testsupport::TempDir dir;
    fs::path app = dir / "VelmoraApp";
    EXPECT_EQ(ensure_engine_available(app).error(), "processing engine not found");
    // A directory holding the first candidate's name doesn't count, and the search goes on to the
    // second, where even an empty file will do.
    fs::create_directories(dir / "bin" / "velmora");
    EXPECT_FALSE(ensure_engine_available(app));
    testsupport::write_file(dir / "velmora", "");
    EXPECT_TRUE(ensure_engine_available(app));
}

}  // namespace
}  // namespace velmora::desktop
