/*
 * Finds the engine program next to the running desktop program. ensure_engine_available relies on
 * locate_engine, which tries the paths from engine_candidates in order, and own_program_path
 * supplies the starting path from /proc.
 */
#include "velmora/desktop/engine/engine_available.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

namespace velmora::desktop {

namespace fs = std::filesystem;

std::vector<fs::path> engine_candidates(const fs::path& own_program) {
    fs::path folder = own_program.parent_path();
    // A bare file name has no parent path; "." makes the lookup relative to the current directory.
    if (folder.empty()) folder = ".";
    std::string ext = own_program.extension().string();
    bool exe = ext.size() == 4;
    // Setting bit 0x20 lowers ASCII letters, so ".EXE" and ".exe" both select velmora.exe.
    for (std::size_t i = 1; exe && i < 4; ++i) exe = (ext[i] | 0x20) == "exe"[i - 1];
    const char* name = exe ? "velmora.exe" : "velmora";
    // The order is the preference: a copy under bin wins over one beside the program.
    return {folder / "bin" / name, folder / name};
}

std::expected<fs::path, std::string> locate_engine(const fs::path& own_program) {
    for (const fs::path& candidate : engine_candidates(own_program)) {
        std::error_code ec;
        // The error_code overload makes an unreadable path count as not found instead of throwing.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::unexpected(std::string("processing engine not found"));
}

std::expected<void, std::string> ensure_engine_available(const fs::path& own_program) {
    auto found = locate_engine(own_program);
    if (!found) return std::unexpected(found.error());
    return {};
}

std::expected<fs::path, std::string> own_program_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // readlink cuts a long target without reporting it, so a completely filled buffer is treated
    // as truncated: 4095 bytes pass, 4096 are refused.
    if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(std::string("program path too long"));
    buf.resize(static_cast<std::size_t>(n));
    return fs::path(buf);
}

}  // namespace velmora::desktop
