#pragma once
// One work folder as the parity audit sees it: the script it holds, its aligned rows and
// annotations, a few artifact counts and the dialogue lines of the annotations and the script
// counted per normalized text. Missing files are absent values; unreadable ones are errors.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::cli {

// Normalized text → occurrences (at least 1), in UTF-8 byte order; never the empty text.
using DialogueMultiset = std::map<std::string, std::uint64_t>;

struct ParitySide {
    std::filesystem::path work_dir;  // as given
    std::optional<std::filesystem::path> script_path;
    std::optional<std::string> script_text;
    std::optional<std::vector<core::Json>> aligned_rows;
    std::optional<std::vector<core::Json>> annotations;
    std::optional<std::uint64_t> shots_count;
    std::optional<std::uint64_t> sentences_count;
    std::optional<std::uint64_t> aligned_shots_count;
    std::optional<std::uint64_t> annotation_shots_count;
    std::optional<std::uint64_t> keyframes_count;
    DialogueMultiset annotation_dialogues;
    DialogueMultiset script_dialogues;
};

std::string parity_default_script_name(const std::filesystem::path& work_dir);
// Ends exactly in "+拉片.md" (byte for byte) and is no change log ("精校变更记录").
bool is_script_candidate_file(const std::filesystem::path& path);
// The readable entries of a folder listing that name a script, in byte order of their paths.
std::vector<std::filesystem::path> collect_script_candidates(const std::filesystem::path& folder);
// Elements of a JSON array file; absent when no regular file is there or it holds another kind.
core::Result<std::optional<std::uint64_t>> count_json_array_file(const std::filesystem::path& path);
DialogueMultiset build_dialogue_multiset(const std::vector<std::string>& texts);
// The script's path inside the work folder, "/"-separated.
std::optional<std::string> script_relative_path(const ParitySide& side);
// Size from the metadata (links followed; a folder has one too); absent when nothing is there.
core::Result<std::optional<std::uint64_t>> file_size_if_present(const std::filesystem::path& path);

core::Result<ParitySide> load_parity_side(const std::filesystem::path& work_dir);

}  // namespace velmora::cli
