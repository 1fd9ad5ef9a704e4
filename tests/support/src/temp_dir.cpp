#include "velmora/testsupport/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velmora::testsupport {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    // Resolved, so paths built on it compare equal to the ones the code under test resolves.
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora::testsupport
