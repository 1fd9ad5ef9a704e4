#pragma once
// Character naming: turns the probe's face clusters into the character table with a multimodal
// model. This module plans the batches, builds each request and the merge request, reads the
// replies and writes the table; the naming driver makes the model calls in between.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct NamingSettings {
    std::optional<std::filesystem::path> output;  // default: characters.json in the probe folder
    unsigned max_candidates = 30;
    unsigned images_per_candidate = 1;
    unsigned transcript_chars = 3000;
    unsigned candidate_batch_size = 8;  // must not be 0
};

struct NamingBatch {
    unsigned batch_index = 0;          // 1 for the first batch
    std::vector<core::Json> content;   // user-message parts
};

struct CharacterNamingPlan {
    std::filesystem::path work_dir;           // canonical
    std::filesystem::path probe_dir;          // canonical
    std::filesystem::path characters_visual;  // characters_visual.json in probe_dir
    std::filesystem::path output;
    NamingSettings settings;
    std::vector<NamingBatch> batches;            // empty when there is nothing to name
    std::optional<core::Json> prepared_table;    // present exactly when batches is empty
};

// Nothing when the work directory holds no probe folder.
core::Result<std::optional<CharacterNamingPlan>> build_character_naming_plan(const std::filesystem::path& work_dir,
                                                                             const NamingSettings& settings);

// The most recently modified folder named "character_probe*" (longer than 14 bytes) that holds
// characters_visual.json; among equal times the one listed last.
core::Result<std::optional<std::filesystem::path>> find_latest_probe_dir(const std::filesystem::path& dir);

// "0012.30s text" lines of structured_data/sentences.json, cut to `chars` characters; empty
// when the file is missing.
core::Result<std::string> build_transcript_excerpt(const std::filesystem::path& work_dir, std::size_t chars);

// The JSON summary the model sees of one candidate row.
core::Json summarize_visual_candidate(const core::Json& row);

// The summary text part, then per row a label part and up to images_per_candidate crops as JPEG
// data URLs. A crop is sent only when it resolves to a regular file inside the work directory.
core::Result<std::vector<core::Json>> build_character_naming_request(const std::filesystem::path& work_dir,
                                                                     const std::filesystem::path& probe_dir,
                                                                     const std::vector<core::Json>& rows,
                                                                     std::string_view excerpt,
                                                                     unsigned images_per_candidate);

// The JSON of a reply (fenced, wrapped in prose or bare); errors are labelled
// "character_naming_response.json".
core::Result<core::Json> parse_character_naming_response(std::string_view reply);

// One text part asking to merge the batch tables.
std::vector<core::Json> build_character_merge_message(const std::vector<core::Json>& tables);

// The table as an object with its "source" block of probe paths and settings; other "source"
// keys (such as "batch_index") stay.
core::Json attach_naming_source(core::Json table, const std::filesystem::path& probe_dir,
                                const std::filesystem::path& characters_visual, const NamingSettings& settings);

// Writes the final table with its source block to the plan's output; gives the output path.
core::Result<std::filesystem::path> finalize_character_naming(const CharacterNamingPlan& plan, core::Json table);
// Writes the prepared empty table of a plan without batches; gives the output path.
core::Result<std::filesystem::path> write_characters_for_empty_plan(const CharacterNamingPlan& plan);

}  // namespace velmora::pipeline
