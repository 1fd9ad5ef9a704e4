#pragma once
// Lines for the engine's standard output and standard error. Standard output is read line by line
// by the desktop app, so each line is written whole under one lock and flushed at its line feed.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// The text and "\n" on standard output; write errors (a reader that went away) are ignored.
void print_line(std::string_view text);
// The same on standard error.
void eprint_line(std::string_view text);

// Cut to `max_chars` Unicode characters, the last three being "..." when anything was cut.
std::string truncate_display(std::string_view text, std::size_t max_chars);
// The path's text, or "missing".
std::string path_or_missing(const std::optional<std::filesystem::path>& path);

}  // namespace velmora::core
