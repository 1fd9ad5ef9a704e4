#pragma once
// The parity audit: a candidate work folder ("native", this engine's) against a reference one
// ("python", the legacy pipeline's). Every problem of the candidate fails the audit; a problem of
// the reference only marks it unusable; dialogue differences fail in both directions.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/cli/eval/parity_report.hpp"
#include "velmora/cli/eval/parity_side.hpp"
#include "velmora/core/error.hpp"

namespace velmora::cli {

struct ParityOptions {
    std::optional<double> recall_min;
    std::filesystem::path native_work_dir;
    std::filesystem::path python_work_dir;
    bool strict_counts = false;
};

struct ParityFileSpec {
    std::string relative_path;  // "/"-separated
    std::string label;
    bool required = true;
};

// Appends the code unless an equal one is already listed.
void push_unique(std::vector<std::string>& codes, const std::string& code);
std::string count_status(std::optional<std::uint64_t> native, std::optional<std::uint64_t> python);
DialogueDiff diff_dialogue_multisets(const DialogueMultiset& native, const DialogueMultiset& python);
core::Result<ParityFileCheck> check_parity_file(const ParityFileSpec& spec, const ParitySide& native,
                                                const ParitySide& python);

// The error of the first failing read: the candidate is loaded first, so its error wins.
core::Result<ParityReport> compare_parity_work_dirs(const ParityOptions& options);

}  // namespace velmora::cli
