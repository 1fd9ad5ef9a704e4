#pragma once
// Small routines several command handlers share: the text of a record's field, padding by
// character count (the tables are read by programs, so display width must not move columns),
// path display, absolute paths and whole-second timestamps.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::cli {

// A string member as it is; "" for null or absent; anything else as compact JSON.
std::string json_field_text(const core::Json& object, std::string_view key);

// Padded with blanks to `width` Unicode characters; longer texts are left whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// The path's text, with bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// The path against the engine's current folder (links kept as they are). Python workers run in
// their own folder, so every path handed to one is absolute, and so is every output root a work
// folder is derived from: the folder printed and recorded is the one the workers see.
core::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);
core::Status make_output_root_absolute(std::optional<std::filesystem::path>& output_root);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_timestamp_secs();

}  // namespace velmora::cli
