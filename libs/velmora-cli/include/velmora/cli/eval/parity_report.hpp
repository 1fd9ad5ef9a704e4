/*
 * Carries the outcome of a parity audit from the comparison to its readers.
 * compare_parity_work_dirs returns one ParityReport, which holds the other records by value, and
 * to_json and render_parity_markdown turn it into its two written forms. Nothing here ties the
 * verdict fields to the lists beside them, so the code that fills a report has to keep them in
 * agreement.
 */
#pragma once
// The parity report: its records, their JSON form (keys in field order, absent values written
// as null) and the short Markdown summary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/json.hpp"

namespace velmora::cli {

struct ParityGate {
    std::string status;  // "pass", "reference_unusable", "fail"
    std::vector<std::string> failed_checks;
    std::vector<std::string> warning_checks;
    std::vector<std::string> reference_checks;
    bool candidate_checks_passed = false;
    bool reference_unusable = false;
};

struct ParitySummary {
    bool required_files_ok = false;
    bool candidate_validations_ok = false;
    bool reference_validations_ok = false;
    bool validations_ok = false;
    bool annotation_dialogues_match = false;
    bool script_dialogues_match = false;
    bool strict_counts = false;
    std::uint64_t warning_count = 0;
    std::uint64_t error_count = 0;
};

struct ParityFileCheck {
    std::string label;
    std::string relative_path;
    bool required = true;
    bool native_exists = false;
    bool python_exists = false;
    // Apart from the exists flag on purpose: file_status_text prints a plain "ok" for a file that
    // exists without a known size, so an absent size does not mean a missing file.
    std::optional<std::uint64_t> native_size_bytes;
    std::optional<std::uint64_t> python_size_bytes;
};

struct ParityCountCheck {
    std::string artifact;
    // Absent is not zero: an empty JSON array counts as 0, while a missing file gives no count.
    std::optional<std::uint64_t> native_count;
    std::optional<std::uint64_t> python_count;
    // Signed, unlike the two counts, because either side can hold more.
    std::optional<std::int64_t> difference;
    std::string status;  // "same", "different", "missing_one", "missing_both"
};

struct DialogueDiffEntry {
    std::string text;
    std::uint64_t native_count = 0;
    std::uint64_t python_count = 0;
};

struct DialogueDiff {
    std::vector<DialogueDiffEntry> missing_in_native;
    std::vector<DialogueDiffEntry> missing_in_python;
    std::uint64_t total_missing_in_native = 0;
    std::uint64_t total_missing_in_python = 0;
};

struct ParityReport {
    // Starts false, so a report not yet judged does not read as a pass.
    bool ok = false;
    ParityGate gate;
    std::string native_work_dir;
    std::string python_work_dir;
    ParitySummary summary;
    std::vector<ParityFileCheck> files;
    std::vector<ParityCountCheck> counts;
    std::optional<contracts::AnnotationValidationReport> native_annotation_validation;
    std::optional<contracts::AnnotationValidationReport> python_annotation_validation;
    std::optional<contracts::ScriptValidationReport> native_script_validation;
    std::optional<contracts::ScriptValidationReport> python_script_validation;
    DialogueDiff annotation_dialogue_diff;
    DialogueDiff script_dialogue_diff;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;

    core::OrderedJson to_json() const;
};

// "missing", "ok (2048 B)" or "ok".
std::string file_status_text(bool exists, std::optional<std::uint64_t> size);
// Every line ends in "\n".
std::string render_parity_markdown(const ParityReport& report);

}  // namespace velmora::cli
