#pragma once
// What the desktop knows of the engine's side of a run: which output lines mark which stage,
// which videos it may be given, and how the two result files of a finished run are recognised.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

inline constexpr std::string_view kVideoTypeRefused = "请选择 MP4、MOV 或 MKV 视频文件";
inline constexpr std::string_view kScriptSuffix = "+拉片.md";
inline constexpr std::string_view kStoryboardSuffix = "+分镜表.csv";

struct ProgressUpdate {
    std::string stage;
    std::string message;
    std::uint8_t percent = 0;

    bool operator==(const ProgressUpdate&) const = default;
};

// The stage an engine output line (without its line end) marks; the first matching rule wins.
std::optional<ProgressUpdate> parse_progress_line(std::string_view line);
// 35..65 from the "batch n/m" token of a layer-1 line; none when the line carries no usable count.
std::optional<std::uint8_t> layer1_batch_percent(std::string_view line);
std::expected<void, std::string> check_video_extension(std::string_view path);
// The full paths of the result files in a product folder, sorted (the storyboard first).
std::expected<std::vector<std::filesystem::path>, std::string> collect_result_files(const std::filesystem::path& dir);

}  // namespace velmora::desktop
