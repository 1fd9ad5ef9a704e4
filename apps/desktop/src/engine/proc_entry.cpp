/*
 * Reads process facts from /proc for the engine code that finds and ends processes. The stat and
 * list readers share read_capped, which bounds the bytes taken, and split the text themselves. A
 * process may vanish at any moment, so failures come back as empty results, not exceptions, and a
 * caller can't tell a vanished process from an unreadable one.
 */
#include "proc_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace velmora::desktop::detail {
namespace {

constexpr std::size_t kStatCap = 4096;

// Reads until end of file or cap, because /proc files don't report a usable size. Text longer than
// cap is cut there without notice; a read error drops what was gathered.
std::optional<std::string> read_capped(const std::string& path, std::size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    bool ok = true;
    while (text.size() < cap) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - text.size()));
        // A read interrupted by a signal is tried again and isn't taken for an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

// The whole text must be a number: "412" parses, while "412a" and empty text are refused.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto text = read_capped(fmt::format("/proc/{}/stat", pid), kStatCap);
    if (!text) return std::nullopt;
    // Field 2 (the name) may hold spaces and parentheses: the fields from 3 on follow its last ')'.
    const auto close = text->rfind(')');
    // For "7 (a b) S 1 7 ..." the text after the last ')' splits into "S", "1", "7", giving the
    // state, parent and group however the name is spelled.
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;  // fields[0] is field 3
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // The start ticks are field 22, which sits at index 19 because index 0 is field 3, so at least
    // 20 fields are needed.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    const auto ppid = number<pid_t>(fields[1]);
    const auto pgid = number<pid_t>(fields[2]);
    const auto ticks = number<std::uint64_t>(fields[19]);
    if (!ppid || !pgid || !ticks) return std::nullopt;
    return ProcStat{fields[0][0], *ppid, *pgid, *ticks};
}

std::optional<std::vector<std::string>> read_proc_list(pid_t pid, const char* name, std::size_t cap) {
    if (pid <= 0) return std::nullopt;
    const auto text = read_capped(fmt::format("/proc/{}/{}", pid, name), cap);
    if (!text) return std::nullopt;
    std::vector<std::string> items;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        // Empty entries between NULs are kept, so argument positions hold: "a\0\0b\0" gives "a",
        // "" and "b". The closing NUL adds no further entry. If cap cut the text, the last entry
        // may be incomplete.
        items.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return items;
}

std::string proc_program_name(pid_t pid) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return {};
    return target.filename().string();
}

std::vector<pid_t> list_proc_pids() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    // An unreadable /proc gives the same empty list as one without processes.
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        // Names such as "self" or "meminfo" fail the number parse and are skipped.
        if (const auto pid = number<pid_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(dir);
    return pids;
}

}  // namespace velmora::desktop::detail
