/*
 * Reads and writes whole files in binary mode, so tests compare exact bytes, and makes TempDir
 * nameable from this namespace.
 */
#pragma once
// Small file helpers shared by the transcript tests.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "velmora/core/io.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::pipeline::test_support {

using velmora::testsupport::TempDir;

inline std::string slurp(const core::fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const core::fs::path& p, const std::string& bytes) {
    // The parent folders are made first because std::ofstream creates the file but not its
    // folders.
    core::fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

}  // namespace velmora::pipeline::test_support
