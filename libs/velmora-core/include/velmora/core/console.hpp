#pragma once
// The engine's two console streams, each behind one process-wide lock. Whoever writes a line
// (or relays a child's stream) holds the stream's lock, so output never interleaves mid-line.
#include <mutex>
#include <string_view>

namespace velmora::core {

std::mutex& stdout_lock();
std::mutex& stderr_lock();

// Writes every byte to the descriptor, retrying short writes; false on a write error.
// Callers hold the stream's lock.
bool write_all_fd(int fd, std::string_view bytes);

}  // namespace velmora::core
