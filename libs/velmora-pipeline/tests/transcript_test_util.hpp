#pragma once
// Small file helpers shared by the transcript tests.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "velmora/core/io.hpp"

namespace velmora::pipeline::test_support {

struct TempDir {
    core::fs::path path;
    TempDir() {
        std::string tmpl = (core::fs::temp_directory_path() / "velmora-pipeline-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        core::fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string slurp(const core::fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const core::fs::path& p, const std::string& bytes) {
    core::fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

}  // namespace velmora::pipeline::test_support
