/*
 * Loads settings from two .env files, naming the given folder's file before the data directory's.
 */
#include "velmora/cli/program/engine_env.hpp"

#include "velmora/config/env_file.hpp"
#include "velmora/config/paths.hpp"

namespace velmora::cli {

core::Status load_engine_env(const std::filesystem::path& folder) {
    return config::load_env_files(folder / ".env", config::data_dir() / ".env");
}

}  // namespace velmora::cli
