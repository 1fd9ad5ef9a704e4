#pragma once
// The two model passes of the full backfill: Stage 1 aggregates the candidate roster into the
// episode's roster, Stage 2 picks a roster speaker for each unresolved line of one scene.
// Message builders and reply readers only; the requests belong to the stage driver.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/character_map/inputs.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kPromptCutMarker = "\n...(已截断)";

// Shortest decimal text that reads back as the same double, never with an exponent, whole
// numbers without a fraction (0.8, 1).
std::string plain_number(double value);
// ["a", "b"] with each name quoted and escaped; [] when empty.
std::string debug_list(std::span<const std::string> items);

std::string build_stage1_prompt(const BackfillInputs& inputs, std::span<const core::Json> roster);
// Roster rows from the Stage 1 reply; a reply that is no array gives the initial roster back.
std::vector<core::Json> parse_stage1_roster(const core::Json& reply, std::span<const core::Json> initial_roster);

struct SceneSelectionRequest {
    std::string scene_id;
    std::vector<std::string> unresolved_ids;
    std::string user_message;
    std::string cache_key;  // 16 lower-case hex digits
    std::uint64_t estimated_tokens = 0;
};

SceneSelectionRequest build_stage2_prompt(const BackfillInputs& inputs, std::span<const core::Json> roster,
                                          std::string_view scene_id, std::span<const core::Json> scene_rows,
                                          std::string_view fingerprint, std::uint64_t token_budget);
// One row per unresolved scene row, in row order; names outside the roster become "[待确认]"
// with roster_hallucination set.
std::vector<core::Json> parse_stage2_mappings(std::span<const core::Json> scene_rows,
                                              std::span<const core::Json> roster, const core::Json& answer);

// The first n digits of the lower-case hex SHA-256 of the text.
std::string prompt_sha256_hex(std::string_view text, std::size_t n);
std::vector<std::string> collect_roster_names(std::span<const core::Json> roster);
// Each row's "text", or "raw_text" when it has no "text"; "" when not a string.
std::vector<std::string> collect_scene_texts(std::span<const core::Json> scene_rows);

}  // namespace velmora::pipeline
