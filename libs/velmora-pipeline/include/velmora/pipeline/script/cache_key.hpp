#pragma once
// Where the generated script chunks of a run are kept: one folder per key under
// script_chunk_cache, the key naming the script, the model, the chunk limits, the chunk count, a
// hash of the annotations and a hash of the prompt and rules. Anything that shaped a chunk
// changes the folder, so stale chunks are never read.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view SCRIPT_CACHE_SCHEMA_VERSION = "native-script-cache-v2";
inline constexpr std::string_view SCRIPT_SOURCE_NORMALIZER_VERSION = "native-script-source-v1";
inline constexpr std::string_view kScriptChunkCacheDir = "script_chunk_cache";

// The first n lower-case hex digits of the bytes' SHA-256.
std::string hash_prefix(std::string_view bytes, std::size_t n);

// ASCII letters, digits, "_", "." and "-" kept; every run of other characters one "-"; leading
// and trailing "-" removed.
std::string safe_cache_segment(std::string_view text);

// 10 hex digits over the compact JSON of {annotations, normalizer_version}.
std::string script_source_hash(std::span<const core::Json> annotations);

// 12 hex digits over the cache schema, the system prompt, both rules versions and the sorted
// forbidden speakers.
std::string script_pipeline_version_hash(std::string_view system_prompt);

// <work_dir>/script_chunk_cache/<stem>_<model>-<hash8>_s<shots>_d<dialogues>_n<chunks>_src<10>_v<12>;
// not created here.
std::filesystem::path script_chunk_cache_dir(const std::filesystem::path& work_dir,
                                             const std::filesystem::path& script_path, std::string_view model,
                                             std::size_t shots_per_chunk, std::size_t max_dialogues_per_chunk,
                                             std::size_t chunk_count, std::span<const core::Json> annotations,
                                             std::string_view system_prompt);

// "chunk_001.md" for chunk index 0.
std::string script_chunk_file_name(std::size_t chunk_index);

}  // namespace velmora::pipeline
