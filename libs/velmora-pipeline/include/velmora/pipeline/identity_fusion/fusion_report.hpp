#pragma once
// The report of one identity-fusion run ("identity_candidates_report.json").
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct FusionOutcome {
    std::filesystem::path work_dir;                  // canonical
    std::filesystem::path table_path;
    std::optional<std::filesystem::path> face_probe;
    std::vector<core::Json> decisions;               // direct, then fused
    std::vector<std::string> unmatched_faces;        // sorted, unique
    std::vector<std::string> unmatched_bodies;       // sorted, unique
};

// The body probe is looked for again here, so the report says what is on disk as it is written.
core::Json build_identity_report(const FusionOutcome& outcome);

}  // namespace velmora::pipeline
