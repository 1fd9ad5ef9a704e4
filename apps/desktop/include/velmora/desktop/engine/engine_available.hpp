#pragma once
// Where the desktop looks for the processing engine beside its own program.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::desktop {

// `<folder>/bin/<name>` then `<folder>/<name>`; the name is "velmora.exe" when the program's own
// name ends in "exe" (any letter case), else "velmora".
std::vector<std::filesystem::path> engine_candidates(const std::filesystem::path& own_program);

// The first candidate that is a regular file; otherwise "processing engine not found".
std::expected<std::filesystem::path, std::string> locate_engine(const std::filesystem::path& own_program);
// Succeeds when a candidate is a regular file (a folder of that name does not count);
// otherwise "processing engine not found".
std::expected<void, std::string> ensure_engine_available(const std::filesystem::path& own_program);

// The running program's own path, from /proc/self/exe; the error is the system's description.
std::expected<std::filesystem::path, std::string> own_program_path();

}  // namespace velmora::desktop
