#pragma once
// A small finished work folder as the pipeline leaves it: three shots, five spoken lines, the
// documents of every stage, a script that passes the script and annotation checks, and three
// keyframes (two JPEG, one PNG).
#include <filesystem>

namespace velmora::testsupport {

// Writes <parent>/drama_output and returns its path.
std::filesystem::path write_complete_work_folder(const std::filesystem::path& parent);

}  // namespace velmora::testsupport
