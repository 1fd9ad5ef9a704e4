#include "velmora/desktop/engine/left_engine.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmora::desktop {
namespace {

constexpr std::size_t kProcReadCap = 64 * 1024;

std::optional<std::string> read_proc(pid_t pid, const char* name) {
    std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kProcReadCap, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The fields of /proc/<pid>/stat from field 3 (the state) on: the name in field 2 may hold spaces
// and parentheses, so the split starts after its last ')'.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    auto text = read_proc(pid, "stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t at = close + 1;
    while (at < text->size()) {
        while (at < text->size() && (*text)[at] == ' ') ++at;
        const auto end = text->find(' ', at);
        const auto stop = end == std::string::npos ? text->size() : end;
        if (stop > at) fields.push_back(text->substr(at, stop - at));
        at = stop;
    }
    return fields;
}

// Field n (1-based, as proc(5) counts) from the list stat_fields gives.
const std::string* stat_field(const std::vector<std::string>& fields, std::size_t n) {
    return n >= 3 && n - 3 < fields.size() ? &fields[n - 3] : nullptr;
}

template <class T>
std::optional<T> number(const std::string* text) {
    if (!text) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Alive and not a zombie, with these start ticks.
bool same_process_alive(pid_t pid, std::uint64_t start_ticks) {
    const auto fields = stat_fields(pid);
    if (!fields) return false;
    const auto* state = stat_field(*fields, 3);
    if (!state || *state == "Z" || *state == "X") return false;
    return number<std::uint64_t>(stat_field(*fields, 22)) == start_ticks;
}

bool names_job(pid_t pid, const std::string& job_id) {
    const auto cmdline = read_proc(pid, "cmdline");
    if (!cmdline) return false;
    std::vector<std::string_view> args;
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        args.push_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    bool process = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "process") process = true;
        if (process && args[i] == "--gateway-job-id" && i + 1 < args.size() && args[i + 1] == job_id) return true;
    }
    return false;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    return number<std::uint64_t>(stat_field(*fields, 22));
}

bool left_engine_running(const LeftEngine& engine) {
    const auto pid = static_cast<pid_t>(engine.pid);
    if (pid <= 0 || engine.job_id.empty()) return false;
    return same_process_alive(pid, engine.start_ticks) && names_job(pid, engine.job_id);
}

std::expected<LeftEngineEnd, std::string> end_left_engine(const LeftEngine& engine, std::chrono::milliseconds wait) {
    if (!left_engine_running(engine)) return LeftEngineEnd::NotRunning;
    const auto pid = static_cast<pid_t>(engine.pid);
    // The engine leads a process group of its own, which its workers share.
    const auto fields = stat_fields(pid);
    const bool leader = fields && number<pid_t>(stat_field(*fields, 5)) == pid;
    if (::kill(leader ? -pid : pid, SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(fmt::format("kill {} failed: {}", pid, std::strerror(errno)));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (same_process_alive(pid, engine.start_ticks)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(fmt::format("engine {} still running after SIGKILL", pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return LeftEngineEnd::Ended;
}

}  // namespace velmora::desktop
