#pragma once
// The worker manifest (python/worker_manifest.json under the engine root): which script serves
// a worker command and which root it is relative to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/config/paths.hpp"
#include "velmora/core/error.hpp"

namespace velmora::pybridge {

namespace fs = std::filesystem;
using config::ProjectLayout;
using core::Result;
using core::Status;

struct WorkerSpec {
    std::string command;  // matched byte for byte
    std::string worker;
    std::string version;
    std::string entrypoint = "pellix.py";
    std::string entrypoint_root = "python_root";  // or "engine_root"
    std::optional<std::string> owner;
    std::optional<std::string> retained_reason;

    bool operator==(const WorkerSpec&) const = default;
};

struct WorkerManifest {
    std::vector<WorkerSpec> workers;
};

// The layout of the engine, as discover_project_layout finds it.
Result<ProjectLayout> discover_worker_layout();
fs::path worker_manifest_path(const ProjectLayout& layout);

// Io when unreadable (or not UTF-8); Json for anything that isn't a valid manifest: bad JSON,
// a BOM, a listed key given twice or missing, a value of the wrong type.
Result<WorkerManifest> load_worker_manifest(const fs::path& path);
// The first entry for the trimmed command name (args[0]); the manifest is read afresh.
Result<WorkerSpec> find_worker(const ProjectLayout& layout, const std::vector<std::string>& args);
// The trimmed entrypoint; empty, absolute or ".."-holding ones are refused.
Result<fs::path> validate_worker_entrypoint(std::string_view entrypoint);
Result<fs::path> resolve_worker_entrypoint(const ProjectLayout& layout, const WorkerSpec& spec, const fs::path& entry);

}  // namespace velmora::pybridge
