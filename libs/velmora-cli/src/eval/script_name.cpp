/*
 * Derives a script's file name from the last part of its work directory: "drama_output" gives
 * "drama+拉片.md".
 */
#include "velmora/cli/eval/script_name.hpp"

#include "velmora/core/unicode.hpp"

namespace velmora::cli {

std::string work_dir_script_name(const std::filesystem::path& work_dir, std::string_view no_name_stem) {
    constexpr std::string_view kOutputSuffix = "_output";
    std::filesystem::path dir = work_dir;
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "drama_output/"
    std::string name = dir.filename().string();
    // Such names cannot serve as a stem, so the caller's fallback is used as given, without
    // removing any suffix.
    if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) {
        name = std::string(no_name_stem);
    } else if (name.ends_with(kOutputSuffix)) {
        name.resize(name.size() - kOutputSuffix.size());
    }
    return name + "+拉片.md";
}

}  // namespace velmora::cli
