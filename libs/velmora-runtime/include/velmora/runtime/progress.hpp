#pragma once
// progress.json: where a long run stands, read by the `progress` command.
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;
using core::Result;

struct ProgressSnapshot {
    std::string stage;
    double pct = 0.0;
    double elapsed_seconds = 0.0;
    std::optional<double> eta_seconds;
    std::optional<double> speed_factor;
    std::optional<double> current_position_seconds;
    std::optional<double> total_seconds;
    core::Json metadata = core::Json::object();
};

// Nothing when progress.json is absent or holds no valid snapshot; an Io error when it is there
// but its text cannot be read.
Result<std::optional<ProgressSnapshot>> read_progress(const fs::path& work_dir);

// "<stage> <pct>%[ | 还需 <min> 分钟][ | <speed>x 实时速度]", or "(无进度数据)".
std::string format_progress_line(const std::optional<ProgressSnapshot>& snapshot);

}  // namespace velmora::runtime
