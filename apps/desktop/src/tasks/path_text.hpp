#pragma once
// Path texts compared as written: "\" and "/" both separate, repeated and trailing separators
// do not count, letter case does.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop::detail {

std::vector<std::string_view> path_components(std::string_view text);
bool same_path_text(std::string_view a, std::string_view b);
std::string path_text(const std::filesystem::path& path);

}  // namespace velmora::desktop::detail
