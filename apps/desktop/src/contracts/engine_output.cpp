/*
 * Interprets what goes into and comes out of the engine: output lines become progress updates,
 * paths are checked for an accepted video type, and a result directory is reduced to the files
 * worth showing. Progress comes from an ordered table of key phrases, with one stage taking its
 * percent from a batch counter in the line. No state is kept between calls, so nothing here stops
 * the percent from falling when lines arrive out of order.
 */
#include "velmora/desktop/contracts/engine_output.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "velmora/core/unicode.hpp"

namespace velmora::desktop {
namespace {

// One table row, which applies when at least one of its keys occurs in the line. Unused key slots
// stay empty.
struct StageRule {
    std::array<std::string_view, 3> keys;
    std::string_view stage;
    std::string_view message;
    std::uint8_t percent;  // 0: the layer-1 batch rule
};

constexpr std::uint8_t kLayer1 = 0;
constexpr std::uint8_t kLayer1Default = 45;

// Order is precedence: the first matching row wins, and later stages stand first. A line with both
// "[layer2/" and "transcription" reports 78, not 25. Keys must be lowercase because the line is
// lowercased before the search.
constexpr std::array<StageRule, 8> kRules = {{
    {{"process-native completed"}, "完成", "拉片完成", 100},
    {{"product delivery started"}, "成品导出", "正在导出成品", 96},
    {{"script validation", "[layer3/"}, "质量检查", "正在检查台词与角色", 92},
    {{"[layer2/", "script written"}, "生成文档", "正在生成拉片和分镜表", 78},
    {{"[layer1/"}, "理解画面", "正在理解镜头与人物", kLayer1},
    {{"shots written count="}, "镜头切分", "正在切分镜头", 30},
    {{"transcrib", "transcription", "whisper"}, "识别台词", "正在识别台词", 25},
    {{"audio ready", "keyframes extracted"}, "准备素材", "正在读取视频", 12},
}};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Optional "+", then 1+ ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot wrap, however long
        // the text is.
        if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Byte length of the Unicode white space at the front of `text` (0 when none).
std::size_t leading_space(std::string_view text) { return text.size() - core::trim_unicode_start(text).size(); }

}  // namespace

// Maps the "n/m" after the first "batch " to a percent from 35 to 65. For "batch 2/5", 2 * 30 / 5
// is 12, which gives 47. The search is case-sensitive, and parse_progress_line passes the line in
// its original case.
std::optional<std::uint8_t> layer1_batch_percent(std::string_view line) {
    const auto at = line.find("batch ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + 6);
    rest.remove_prefix(leading_space(rest));
    if (rest.empty()) return std::nullopt;
    // The token runs to the next white space character.
    std::size_t end = 0;
    // Stepping by whole characters keeps leading_space from being asked about the middle of a
    // multi-byte one.
    while (end < rest.size() && leading_space(rest.substr(end)) == 0) {
        const auto next = rest.substr(end);
        // Step one UTF-8 character (or one byte of a broken one).
        const auto lead = static_cast<unsigned char>(next.front());
        std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        end += std::min(len, next.size());
    }
    const std::string_view token = rest.substr(0, end);
    // The first slash splits the token and both sides must be plain numbers, so "2/5]" and "2/5/9"
    // give nothing and parse_progress_line falls back to 45.
    const auto slash = token.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto n = parse_u16(token.substr(0, slash));
    const auto m = parse_u16(token.substr(slash + 1));
    // A zero total is refused here because it is the divisor below.
    if (!n || !m || *m == 0) return std::nullopt;
    const std::uint32_t product = std::min<std::uint32_t>(std::uint32_t{*n} * 30, 65535);
    const std::uint32_t q = product / *m;
    // A quotient of 30 or more is held at 65, which also keeps the result within eight bits.
    return static_cast<std::uint8_t>(q < 30 ? 35 + q : 65);
}

std::optional<ProgressUpdate> parse_progress_line(std::string_view line) {
    const std::string lower = ascii_lower(line);
    for (const auto& rule : kRules) {
        const bool hit = std::ranges::any_of(rule.keys, [&](std::string_view key) {
            // An empty view is found in every string, so without this test the first row's unused
            // slots would match every line.
            return !key.empty() && lower.find(key) != std::string::npos;
        });
        if (!hit) continue;
        std::uint8_t percent = rule.percent;
        if (percent == kLayer1) percent = layer1_batch_percent(line).value_or(kLayer1Default);
        return ProgressUpdate{std::string(rule.stage), std::string(rule.message), percent};
    }
    return std::nullopt;
}

// Judges the text of the path without touching the disk. Both slash kinds separate names on every
// platform, and only the last dot counts: "dir\clip.MP4" passes, while "a.mp4.txt" and the bare
// name ".mp4" are refused.
std::expected<void, std::string> check_video_extension(std::string_view path) {
    const auto sep = path.find_last_of("/\\");
    const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0) return std::unexpected(std::string(kVideoTypeRefused));
    const std::string_view ext = name.substr(dot + 1);
    if (!core::is_valid_utf8(ext)) return std::unexpected(std::string(kVideoTypeRefused));
    const std::string lower = ascii_lower(ext);
    if (lower == "mp4" || lower == "mov" || lower == "mkv") return {};
    return std::unexpected(std::string(kVideoTypeRefused));
}

// Fails when the directory cannot be opened. An entry that is not a regular file, cannot be
// examined or has a name that is not valid UTF-8 is skipped without an error.
std::expected<std::vector<std::filesystem::path>, std::string> collect_result_files(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected("无法读取结果目录: " + ec.message());
    std::vector<fs::path> kept;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path full = dir / it->path().filename();
        std::error_code type_ec;
        if (!fs::is_regular_file(full, type_ec)) continue;
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name)) continue;
        if (name.ends_with(kScriptSuffix) || name.ends_with(kStoryboardSuffix)) kept.push_back(full);
    }
    // Directory iteration has no defined order, so sorting gives callers a stable list.
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace velmora::desktop
