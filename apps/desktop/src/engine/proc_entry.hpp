#pragma once
// What /proc tells of one process: its stat fields, command line, environment and program.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop::detail {

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgid = 0;
    std::uint64_t start_ticks = 0;  // field 22: clock ticks since boot

    // A zombie or a dead process no longer runs anything.
    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

std::optional<ProcStat> read_proc_stat(pid_t pid);

// The NUL-separated entries of /proc/<pid>/<name> (cmdline, environ), at most `cap` bytes read.
std::optional<std::vector<std::string>> read_proc_list(pid_t pid, const char* name, std::size_t cap);

// The file name of the program the process runs (the target of /proc/<pid>/exe), "" when unknown.
std::string proc_program_name(pid_t pid);

// Every process id listed in /proc.
std::vector<pid_t> list_proc_pids();

}  // namespace velmora::desktop::detail
