/*
 * Small helpers shared by the commands: showing JSON fields and paths as text, padding columns,
 * making paths absolute and reading the clock. They keep no state and can be called in any order.
 */
#include "velmora/cli/program/command_helpers.hpp"

#include <cmath>

#include "velmora/core/clock.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::cli {

// A value that is not an object, a missing key and null all give an empty string. Strings come
// back without quotes, anything else as compact JSON, so the number 12 gives 12.
std::string json_field_text(const core::Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return core::to_json_compact(*it);
}

// Width counts characters, not bytes, so non-ASCII text is not padded too little. Longer text is
// returned uncut.
std::string pad_right(std::string_view text, std::size_t width) {
    const std::size_t n = core::char_count(text);
    std::string out(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    const std::size_t n = core::char_count(text);
    std::string out = n < width ? std::string(width - n, ' ') : std::string();
    out += text;
    return out;
}

std::string path_text(const std::filesystem::path& path) { return core::utf8_lossy(path.native()); }

core::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(path, ec));
    return absolute;
}

// An absent root stays absent, and on failure the caller's value is left as it was.
core::Status make_output_root_absolute(std::optional<std::filesystem::path>& output_root) {
    if (!output_root) return {};
    auto absolute = absolute_path(*output_root);
    if (!absolute) return core::fail(std::move(absolute.error()));
    output_root = std::move(*absolute);
    return {};
}

std::uint64_t unix_timestamp_secs() {
    const double now = core::now_unix_seconds();
    // A negative double cannot be converted to an unsigned integer with a defined result, so times
    // at or before the epoch give 0.
    return now > 0 ? static_cast<std::uint64_t>(std::floor(now)) : 0;
}

}  // namespace velmora::cli
