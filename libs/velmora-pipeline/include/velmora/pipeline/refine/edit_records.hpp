#pragma once
// The edits a refine pass proposes, and how each is read from JSON: as an object (keys matched
// exactly, unknown keys skipped) or as an array in field order. Texts are kept exactly as
// received. Reading errors are plain texts that the callers wrap with the list's name.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// A dialogue line missing from the script, to go after `insert_after_line`.
struct Insertion {
    std::string shot_id;
    std::string text;
    std::string speaker;
    std::uint64_t insert_after_line = 0;
    std::string evidence;

    bool operator==(const Insertion&) const = default;
};

// A new speaker (and optionally mood) for an existing line.
struct Correction {
    std::uint64_t line_idx = 0;
    std::string corrected_speaker;
    std::optional<std::string> corrected_mood;
    std::string confidence;  // the model's level label
    std::string evidence;

    bool operator==(const Correction&) const = default;
};

// A line whose speaker looks wrong, reported but not changed.
struct SuspectedError {
    std::uint64_t line_idx = 0;
    std::string original_speaker;
    std::string corrected_speaker;
    std::string evidence;

    bool operator==(const SuspectedError&) const = default;
};

// All line indexes are 0-based lines of the unedited script.
struct RefineEdits {
    std::vector<Correction> corrections;
    std::vector<Insertion> insertions;
    std::vector<SuspectedError> suspected_errors;
    std::vector<std::uint64_t> keep_as_system;

    bool operator==(const RefineEdits&) const = default;
};

template <class T>
using RecordResult = std::expected<T, std::string>;

// "invalid type: ...", "invalid value: ...", "invalid length ...", "missing field `...`".
RecordResult<Insertion> insertion_from_json(core::Json value);
RecordResult<Correction> correction_from_json(core::Json value);
RecordResult<SuspectedError> suspected_error_from_json(core::Json value);

// The elements of an array, in order; the first element that fails gives the error, and no list.
RecordResult<std::vector<Insertion>> insertions_from_value(std::vector<core::Json> elements);
RecordResult<std::vector<Correction>> corrections_from_value(std::vector<core::Json> elements);
RecordResult<std::vector<SuspectedError>> suspected_errors_from_value(std::vector<core::Json> elements);
// Strict: every element must be a line index.
RecordResult<std::vector<std::uint64_t>> keep_as_system_from_value(std::vector<core::Json> elements);

// How a reading error names the value it met: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const core::Json& value);

}  // namespace velmora::pipeline
