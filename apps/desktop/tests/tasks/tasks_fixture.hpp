/*
 * Gives tests real files in a temporary folder and lets them pin core's clock to one instant. A
 * test creates TaskFolders first, asks it for run folders by id, and adds a FixedClock when
 * recorders need the time.
 */
#pragma once
// A data folder, an output root and a video for the task tests, with a fixed clock.
#include <chrono>
#include <filesystem>
#include <string>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop::test {

namespace fs = std::filesystem;

// The half second has an exact binary form, so the fraction survives as a double.
inline constexpr double kStart = 1800000000.5;

class FixedClock {
public:
    explicit FixedClock(double unix_seconds) { set(unix_seconds); }
    // Clears the clock instead of restoring an earlier one, so two of these should not overlap.
    ~FixedClock() { core::set_clock({}); }
    void set(double unix_seconds) {
        // Whole nanoseconds from integer parts, so a half second stays exact.
        const auto whole = static_cast<long long>(unix_seconds);
        // For 1800000000.5 this is 0.5 * 1e9 + 0.5, cut to 500000000.
        const auto nanos = static_cast<long long>((unix_seconds - static_cast<double>(whole)) * 1e9 + 0.5);
        const auto t = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(whole) +
                                                                            std::chrono::nanoseconds(nanos)));
        core::set_clock([t] { return t; });
    }
};

struct TaskFolders {
    // Must stay first: the paths below are initialized from it.
    testsupport::TempDir tmp;
    fs::path root = tmp / "out";
    fs::path history = tmp / "data" / "runs.json";
    fs::path video;

    TaskFolders() {
        fs::create_directories(root);
        testsupport::write_file(tmp / "clip.mp4", "not really a video");
        // canonical needs an existing path, hence the file and folder are created beforehand.
        video = fs::canonical(tmp / "clip.mp4");
        root = fs::canonical(root);
    }

    // <root>/.velmora-work/runs/<id>/<stem>_output, created.
    fs::path work(const std::string& id, const std::string& stem = "clip") const {
        const fs::path p = root / ".velmora-work" / "runs" / id / (stem + "_output");
        fs::create_directories(p);
        return p;
    }

    core::Json history_json() const { return core::parse_json(testsupport::read_file(history)).value(); }
};

}  // namespace velmora::desktop::test
