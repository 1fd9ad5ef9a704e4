#pragma once
// The engine's two console streams, each behind one process-wide lock. Standard output is read
// line by line by the desktop app, so each line is written whole under its stream's lock and
// flushed at its line feed; whoever relays a child's stream holds the same lock.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

std::mutex& stdout_lock();
std::mutex& stderr_lock();

// Writes every byte to the descriptor, retrying short writes; false on a write error.
// Callers hold the stream's lock.
bool write_all_fd(int fd, std::string_view bytes);

// Control characters other than tab (C0, DEL and C1) shown as "\x1b"-style escapes, so text from a
// file or another program can't move the cursor or retitle the terminal.
std::string terminal_text(std::string_view text);

// The text and "\n" on standard output; write errors (a reader that went away) are ignored.
// Control characters other than tab and line feed are escaped as terminal_text does.
void print_line(std::string_view text);
// The same on standard error.
void eprint_line(std::string_view text);

// Cut to `max_chars` Unicode characters, the last three being "..." when anything was cut.
std::string truncate_display(std::string_view text, std::size_t max_chars);
// The path's text, or "missing".
std::string path_or_missing(const std::optional<std::filesystem::path>& path);

}  // namespace velmora::core
