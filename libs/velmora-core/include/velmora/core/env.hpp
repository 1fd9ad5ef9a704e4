#pragma once
// The one way to read and change the process environment: every access takes one mutex, so a
// reader on a worker thread never races a setter. Only the main thread sets, between stages.
#include <optional>
#include <string>
#include <vector>

namespace velmora::core {

// The value when set and valid UTF-8 ("read as text"); otherwise nothing.
std::optional<std::string> env_text(const std::string& name);
// The raw bytes when set, valid UTF-8 or not.
std::optional<std::string> env_raw(const std::string& name);
// Set and, read as text, not blank.
std::optional<std::string> env_nonblank(const std::string& name);
// False when the name or value holds NUL or the name holds '=' (nothing changes).
bool env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

// The variable parsed whole as a float (no trimming); the default in every other case.
double env_f64_or(const std::string& name, double fallback);

// Every "NAME=value" entry, copied under the lock, for handing to a child process.
std::vector<std::string> env_snapshot();

}  // namespace velmora::core
