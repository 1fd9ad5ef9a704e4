#pragma once
// The run-history table of `history` and the exit code `record-run` stores.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::cli {

// "Run history: {}", then "(empty)" or up to `limit` rows (newest first, as given) of
// "{:>2}. {:<7} {:<25} ¥{:>7.2} {}", each followed by "    {output_dir}" when that is set.
std::vector<std::string> run_history_lines(const std::filesystem::path& file, const std::vector<core::Json>& runs,
                                           std::uint64_t limit);

// The given code; else 1 for the status "failed" exactly; else 0.
std::int32_t recorded_returncode(std::string_view status, std::optional<std::int32_t> returncode);

}  // namespace velmora::cli
