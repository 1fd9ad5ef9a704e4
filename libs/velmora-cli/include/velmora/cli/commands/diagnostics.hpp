#pragma once
// What `doctor`, `status` and `cleanup-locks` print, as text, so the exact lines can be checked
// without running the commands.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/config/paths.hpp"
#include "velmora/runtime/orphan_locks.hpp"
#include "velmora/runtime/status.hpp"

namespace velmora::cli {

// The prompt files `doctor` looks for under the resource root, in the order tested.
inline constexpr std::string_view kPromptResources[] = {
    "prompts/annotate_batch.md", "prompts/analysis_gen.md", "prompts/script_gen.md",
    "prompts/backfill/stage1_aggregate.md", "prompts/backfill/stage2_select.md"};

// "ok"; "missing" in a development checkout or when prompts/ exists but lacks a file;
// "skipped (gateway-managed)" when the resource root has no prompts/ at all.
std::string prompt_resources_state(const config::ProjectLayout& layout);

// The header and the eleven rows of `status`, after "Output status: {}". Columns are padded by
// character count.
std::vector<std::string> output_status_table(const runtime::OutputStatus& status);

// "  {} pid={} elapsed={:.1}m video={}" after `prefix` ("deleted: ", "candidate: " or ""), with a
// negative elapsed time shown as 0.0.
std::string orphan_lock_line(std::string_view prefix, std::string_view folder, const runtime::OrphanLock& lock);

}  // namespace velmora::cli
