/*
 * Builds the cache directory path for generated script chunks and the file names used inside it.
 * The directory name joins the script stem, the model, the chunk limits, the chunk count and short
 * SHA-256 prefixes of the annotations and of the prompt with its rule versions. A change to one of
 * these inputs therefore selects another directory, barring a collision of the short hashes.
 * Raising a version constant is enough to leave older entries behind.
 */
#include "velmora/pipeline/script/cache_key.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/script/plan.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;

namespace {

bool is_safe_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

std::string script_stem(const fs::path& work_dir, const fs::path& script_path) {
    std::string stem = core::utf8_lossy(script_path.stem().string());
    if (!stem.empty()) return stem;
    stem = default_script_filename(work_dir);
    while (stem.ends_with(".md")) stem.resize(stem.size() - 3);
    return stem;
}

}  // namespace

// n counts hex digits of four bits each; an n above 64 returns the whole digest.
std::string hash_prefix(std::string_view bytes, std::size_t n) {
    std::string hex = core::sha256_hex(bytes);
    if (hex.size() > n) hex.resize(n);
    return hex;
}

// Each run of other characters becomes one dash, and dashes at both ends are cut: "a b/中文!" turns
// into "a-b-" and then "a-b". A dash in the input is kept, so "a -b" gives "a--b".
std::string safe_cache_segment(std::string_view text) {
    std::string out;
    bool last_replaced = false;
    for (const char32_t c : core::decode_utf8(text)) {
        if (is_safe_char(c)) {
            // The narrowing loses nothing, as is_safe_char accepts ASCII only.
            out.push_back(static_cast<char>(c));
            last_replaced = false;
        } else if (!last_replaced) {
            out.push_back('-');
            last_replaced = true;
        }
    }
    const auto first = out.find_first_not_of('-');
    // Nothing but dashes, or no text at all; substr would throw on this position.
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string script_source_hash(std::span<const Json> annotations) {
    const Json doc = {
        {"annotations", Json(std::vector<Json>(annotations.begin(), annotations.end()))},
        {"normalizer_version", SCRIPT_SOURCE_NORMALIZER_VERSION},
    };
    return hash_prefix(core::to_json_compact(doc), 10);
}

std::string script_pipeline_version_hash(std::string_view system_prompt) {
    std::vector<std::string> forbidden(contracts::FORBIDDEN_SPEAKERS.begin(), contracts::FORBIDDEN_SPEAKERS.end());
    // Sorted so that reordering the table does not change the hash.
    std::sort(forbidden.begin(), forbidden.end());
    const std::string text = fmt::format("{}\n{}\n{}\n{}\n{}", SCRIPT_CACHE_SCHEMA_VERSION, system_prompt,
                                         SCRIPT_PLAN_RULES_VERSION, contracts::SCRIPT_VALIDATOR_RULES_VERSION,
                                         core::to_json_compact(Json(forbidden)));
    return hash_prefix(text, 12);
}

fs::path script_chunk_cache_dir(const fs::path& work_dir, const fs::path& script_path, std::string_view model,
                                std::size_t shots_per_chunk, std::size_t max_dialogues_per_chunk,
                                std::size_t chunk_count, std::span<const Json> annotations,
                                std::string_view system_prompt) {
    // Names that differ only in case or punctuation can share the readable part; the hash of the
    // unmodified name keeps them apart.
    const std::string model_segment =
        fmt::format("{}-{}", safe_cache_segment(core::to_lower_unicode(model)), hash_prefix(model, 8));
    const std::string key = fmt::format("{}_{}_s{}_d{}_n{}_src{}_v{}", script_stem(work_dir, script_path),
                                        model_segment, shots_per_chunk, max_dialogues_per_chunk, chunk_count,
                                        script_source_hash(annotations), script_pipeline_version_hash(system_prompt));
    return work_dir / kScriptChunkCacheDir / key;
}

// The index counts from zero and the file name from one: index 0 is chunk_001.md.
std::string script_chunk_file_name(std::size_t chunk_index) { return fmt::format("chunk_{:03}.md", chunk_index + 1); }

}  // namespace velmora::pipeline
