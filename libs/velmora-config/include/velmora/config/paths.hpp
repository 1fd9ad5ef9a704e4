#pragma once
// Where things are: the per-user data folder, the engine's runtime layout, tools and work folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::config {

namespace fs = std::filesystem;
using core::Result;

// Files that mark the top of a development checkout.
inline constexpr std::string_view kCheckoutManifest = "CMakeLists.txt";
inline constexpr std::string_view kCheckoutDesignDoc = "docs/architecture.md";

struct ProjectLayout {
    fs::path root;           // the engine's runtime root, canonical
    fs::path python_root;    // the retained Python side
    fs::path resource_root;  // holds prompts/ and speaker_profiles/

    static Result<ProjectLayout> from_root(const fs::path& root);
};

// VELMORA_DATA_DIR (not blank), else $XDG_DATA_HOME/Velmora, else ~/.local/share/Velmora.
// Never fails; the folder is not created.
fs::path data_dir();

std::optional<fs::path> tool_in_dir(const fs::path& dir, std::string_view name);
// VELMORA_ENGINE_ROOT/bin, then <root from the running program>/bin, then PATH.
std::optional<fs::path> find_tool(std::string_view name);

bool is_runtime_root(const fs::path& dir);
std::optional<fs::path> find_workspace_root(const fs::path& start);
std::optional<fs::path> root_from_current_exe();
Result<ProjectLayout> discover_project_layout();

Result<fs::path> output_dir_for_video(const fs::path& video, const std::optional<fs::path>& output_root);

// hh:mm:ss with at least two digits each; negative and NaN count as 0, hours are not wrapped.
std::string format_hms(double seconds);

using core::has_non_whitespace;

}  // namespace velmora::config
