/*
 * Writes whole lines to the terminal streams with control characters made visible, and shapes text
 * for display. A printed line is escaped first, then written and flushed under its stream's mutex,
 * so lines from threads that use these functions do not mix. write_all_fd bypasses both the stream
 * and the mutex and sends its bytes unescaped, so its callers escape beforehand where that
 * matters.
 */
#include "velmora/core/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

// U+0080 to U+009F take two bytes in UTF-8, C2 and then 80 to 9F. Some terminals obey them like
// escape sequences; U+009B, for one, stands for ESC [.
bool is_c1(unsigned char lead, unsigned char next) { return lead == 0xC2 && next >= 0x80 && next <= 0x9F; }

// Uses the same tests as the loop in escape_controls; a change to one must be made in both, or
// text would be returned unescaped.
bool needs_escape(std::string_view text, bool keep_newlines) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && !(keep_newlines && c == '\n')) || c == 0x7F) return true;
        if (i + 1 < text.size() && is_c1(c, static_cast<unsigned char>(text[i + 1]))) return true;
    }
    return false;
}

std::string escape_controls(std::string_view text, bool keep_newlines) {
    if (!needs_escape(text, keep_newlines)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    char hex[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && !(keep_newlines && c == '\n')) || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else if (i + 1 < text.size() && is_c1(c, static_cast<unsigned char>(text[i + 1]))) {
            // The second byte equals the code point, so C2 9B is written as \x9b; the extra step
            // of i then passes over that byte.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + 1]));
            out += hex;
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void write_line(std::FILE* stream, std::mutex& lock, std::string_view raw) {
    // Lines may carry text from files and other programs: a crafted one must not steer the terminal.
    const std::string text = escape_controls(raw, true);
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    std::clearerr(stream);  // a closed pipe must not silence later lines to a new reader
}

}  // namespace

std::mutex& stdout_lock() {
    static std::mutex m;
    return m;
}

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

// A write may take only part of the bytes, so the rest goes round again. On failure some bytes may
// already be out, and errno still holds the reason.
bool write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Line feeds are escaped too, as \x0a, so the result stays on one line.
std::string terminal_text(std::string_view text) { return escape_controls(text, false); }

void print_line(std::string_view text) { write_line(stdout, stdout_lock(), text); }

void eprint_line(std::string_view text) { write_line(stderr, stderr_lock(), text); }

std::string truncate_display(std::string_view text, std::size_t max_chars) {
    if (char_count(text) <= max_chars) return std::string(text);
    // The dots count toward the limit: with 10, a longer text keeps 7 characters and gains "...".
    const std::size_t keep = max_chars >= 3 ? max_chars - 3 : 0;
    return truncate_chars(text, keep) + "...";
}

std::string path_or_missing(const std::optional<std::filesystem::path>& path) {
    if (!path) return "missing";
    return utf8_lossy(path->native());
}

}  // namespace velmora::core
