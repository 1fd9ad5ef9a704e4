/*
 * Works out folders and tools from environment variables, the running program's location and the
 * current folder, in that order of preference where several apply. The upward search in
 * find_workspace_root serves both the program's folder and the current folder, and whichever root
 * is found goes through ProjectLayout::from_root, which resolves it and derives the Python and
 * resource roots. Nothing is cached, so each call reads the environment and the disk again. These
 * lookups create no folders.
 */
#include "velmora/config/paths.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velmora/core/env.hpp"

namespace velmora::config {

using core::VelmoraError;

// Blank VELMORA_DATA_DIR and XDG_DATA_HOME values are passed over, while HOME is only tested for
// being empty. Without HOME the result is relative to the current folder.
fs::path data_dir() {
    if (auto v = core::env_nonblank("VELMORA_DATA_DIR")) return fs::path(*v);
    if (auto xdg = core::env_nonblank("XDG_DATA_HOME")) return fs::path(*xdg) / "Velmora";
    if (auto home = core::env_raw("HOME"); home && !home->empty())
        return fs::path(*home) / ".local" / "share" / "Velmora";
    return fs::path(".") / ".local" / "share" / "Velmora";
}

// A regular file is enough for a hit; the execute permission is not looked at. The plain name is
// tried before the one with .exe added.
std::optional<fs::path> tool_in_dir(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    const auto plain = dir / std::string(name);
    if (fs::is_regular_file(plain, ec)) return plain;
    if (!std::string_view(name).ends_with(".exe")) {
        const auto exe = dir / (std::string(name) + ".exe");
        if (fs::is_regular_file(exe, ec)) return exe;
    }
    return std::nullopt;
}

// A root that lacks the tool does not end the search; the next place is tried.
std::optional<fs::path> find_tool(std::string_view name) {
    if (auto root = core::env_text("VELMORA_ENGINE_ROOT"))
        if (auto hit = tool_in_dir(fs::path(*root) / "bin", name)) return hit;
    if (auto root = root_from_current_exe())
        if (auto hit = tool_in_dir(*root / "bin", name)) return hit;
    const auto path = core::env_raw("PATH");
    if (!path) return std::nullopt;
    std::size_t start = 0;
    // The <= lets a trailing ':' yield its empty last entry: for "a:" the second round starts at
    // 2, the size. A PATH that is set but empty gives one such entry.
    while (start <= path->size()) {
        auto end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        const std::string entry = path->substr(start, end - start);
        // An empty entry means the current folder.
        if (auto hit = tool_in_dir(entry.empty() ? fs::path(".") : fs::path(entry), name)) return hit;
        start = end + 1;
    }
    return std::nullopt;
}

// The manifest is required, and any one of the three folders completes the match.
bool is_runtime_root(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / "python" / "worker_manifest.json", ec)) return false;
    for (const char* sub : {"prompts", "speaker_profiles", "bin"})
        if (fs::is_directory(dir / sub, ec)) return true;
    return false;
}

namespace {
// Needs both files, since a CMakeLists.txt alone also occurs in subfolders of a CMake project.
bool is_checkout_top(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / std::string(kCheckoutManifest), ec) &&
           fs::is_regular_file(dir / std::string(kCheckoutDesignDoc), ec);
}
}  // namespace

std::optional<fs::path> find_workspace_root(const fs::path& start) {
    fs::path dir = start;
    for (;;) {
        if (is_checkout_top(dir) || is_runtime_root(dir)) return dir;
        // Stops once the file system root itself has been tested.
        if (!dir.has_relative_path() && dir.has_root_path()) return std::nullopt;
        auto parent = dir.parent_path();
        // A relative start ends here after its first component: "a/b" tests a/b, then a, and never
        // the current folder.
        if (parent == dir || parent.empty()) return std::nullopt;
        dir = parent;
    }
}

// Relies on the Linux /proc link; where it can't be read the answer is nothing, and callers move
// on to their next source.
std::optional<fs::path> root_from_current_exe() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto dir = exe.parent_path();
    if (dir.empty()) return std::nullopt;
    // In a macOS app bundle the program sits in Contents/MacOS and the runtime in
    // Contents/Resources, which an upward search would not enter.
    if (dir.filename() == "MacOS" && dir.has_parent_path() && dir.parent_path().filename() == "Contents") {
        const auto candidate = dir.parent_path() / "Resources" / "velmora";
        if (is_runtime_root(candidate)) return candidate;
    }
    return find_workspace_root(dir);
}

// The root must exist, because canonical fails otherwise, but its marker files are not checked
// here. Each of the two other roots comes from its variable first, then from a folder inside the
// root, then from a fallback.
Result<ProjectLayout> ProjectLayout::from_root(const fs::path& given) {
    std::error_code ec;
    const auto root = fs::canonical(given, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(given, ec));
    // The parent is the fallback Python root, so "/", which is its own parent, is refused even
    // when an override is set.
    if (root.parent_path() == root || root.parent_path().empty())
        return core::fail(VelmoraError::invalid_layout("engine root has no parent"));
    const auto parent = root.parent_path();

    fs::path python_root;
    if (auto v = core::env_nonblank("VELMORA_PYTHON_ROOT")) {
        python_root = fs::canonical(*v, ec);
        if (ec) return core::fail(VelmoraError::from_error_code(*v, ec));
    } else if (fs::is_directory(root / "runtime" / "python-root", ec)) {
        python_root = fs::canonical(root / "runtime" / "python-root", ec);
        if (ec) return core::fail(VelmoraError::from_error_code(root / "runtime" / "python-root", ec));
    } else {
        python_root = parent;
    }

    fs::path resource_root;
    if (auto v = core::env_nonblank("VELMORA_RESOURCE_ROOT")) {
        resource_root = fs::canonical(*v, ec);
        if (ec) return core::fail(VelmoraError::from_error_code(*v, ec));
    } else if (fs::is_directory(root / "prompts", ec) || fs::is_directory(root / "speaker_profiles", ec)) {
        resource_root = root;
    } else {
        // Depends on python_root being settled above.
        resource_root = python_root;
    }
    return ProjectLayout{root, python_root, resource_root};
}

// The first source that gives a root decides. If from_root then fails, its error is returned and
// later sources are not tried.
Result<ProjectLayout> discover_project_layout() {
    if (auto root = core::env_text("VELMORA_ENGINE_ROOT")) return ProjectLayout::from_root(*root);
    if (auto root = root_from_current_exe()) return ProjectLayout::from_root(*root);
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) return core::fail(VelmoraError::from_error_code(".", ec));
    auto found = find_workspace_root(cwd);
    if (!found) return core::fail(VelmoraError::invalid_layout("could not locate native version workspace root"));
    return ProjectLayout::from_root(*found);
}

// The video must exist. Links are resolved first, so without an output root the folder lies beside
// the real file, not beside the link.
Result<fs::path> output_dir_for_video(const fs::path& video, const std::optional<fs::path>& output_root) {
    std::error_code ec;
    const auto canonical = fs::canonical(video, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(video, ec));
    const auto stem = canonical.stem();
    if (stem.empty()) return core::fail_message("video path has no file stem");
    const std::string name = core::utf8_lossy(stem.native()) + "_output";
    if (output_root) return *output_root / name;
    const auto folder = canonical.parent_path();
    // A video already inside its own output folder reuses it, which avoids ep1_output/ep1_output.
    if (folder.filename() == name) return folder;
    if (folder.empty()) return core::fail_message("video path has no parent");
    return folder / name;
}

// Fractions are cut off: 3725.9 becomes 3725, which is 1 hour with 125 seconds left, so 01:02:05.
std::string format_hms(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    // As a double this literal rounds to 2^64. Converting a value that large to the integer type
    // is undefined, so it is clamped below.
    constexpr double max_u64 = 18446744073709551615.0;
    const unsigned long long total =
        seconds >= max_u64 ? std::numeric_limits<unsigned long long>::max() : static_cast<unsigned long long>(seconds);
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, (total % 3600) / 60, total % 60);
}

}  // namespace velmora::config
