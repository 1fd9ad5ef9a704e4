#pragma once
// The `status` view of a work directory: eleven fixed rows, one per main document of layers 0-2,
// each with the path looked at and what is there.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::runtime {

namespace fs = std::filesystem;

enum class ArtifactKind { Missing, File, Folder };

struct ArtifactState {
    ArtifactKind kind = ArtifactKind::Missing;
    std::uint64_t size = 0;   // File: bytes
    bool listed = false;      // Folder: whether it could be listed
    std::uint64_t count = 0;  // Folder: readable entries, not recursive

    bool operator==(const ArtifactState&) const = default;
};

struct ArtifactStatus {
    std::string layer;  // "Layer 0", "Layer 1", "Layer 2"
    std::string label;
    fs::path path;
    ArtifactState state;
};

struct OutputStatus {
    fs::path work_dir;
    std::vector<ArtifactStatus> rows;
};

// Never fails: every problem shows as a state.
OutputStatus collect_output_status(const fs::path& work_dir);
ArtifactStatus artifact_status(std::string layer, std::string label, fs::path path);
// The path's file name as text, or "script" when it has none.
std::string script_label(const fs::path& path);

}  // namespace velmora::runtime
