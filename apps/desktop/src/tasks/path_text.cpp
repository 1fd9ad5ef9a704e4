#include "path_text.hpp"

namespace velmora::desktop::detail {

std::vector<std::string_view> path_components(std::string_view text) {
    std::vector<std::string_view> out;
    // A leading separator is a component of its own, so "/a" and "a" stay apart.
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) out.emplace_back("/");
    std::size_t i = 0;
    while (i < text.size()) {
        const auto end = text.find_first_of("/\\", i);
        const auto part = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (!part.empty() && part != ".") out.push_back(part);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return out;
}

bool same_path_text(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace velmora::desktop::detail
