#pragma once
// Entry points of the speaker stages used by Layer 1.
#include <filesystem>

#include "velmora/core/error.hpp"

namespace velmora::cli {

// Copies the character table into the work folder's roster_carry_backups before it is replaced.
core::Result<std::filesystem::path> backup_character_table(const std::filesystem::path& work_dir,
                                                           const std::filesystem::path& table);

}  // namespace velmora::cli
