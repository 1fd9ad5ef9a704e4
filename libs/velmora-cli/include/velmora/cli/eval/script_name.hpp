#pragma once
// The file name the pipeline gives a work folder's script: "<stem>+拉片.md", the stem being the
// folder's name without its "_output" ending.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::cli {

// `no_name_stem` stands in when the path has no last component or it is not UTF-8.
// A trailing "/" keeps the name ("drama_output/" gives "drama+拉片.md").
std::string work_dir_script_name(const std::filesystem::path& work_dir, std::string_view no_name_stem);

}  // namespace velmora::cli
