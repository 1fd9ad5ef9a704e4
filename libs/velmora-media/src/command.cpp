/*
 * Runs an external program under a time limit and returns its captured output or a single error.
 * One thread per captured stream drains the pipe while the calling thread polls the child every 20
 * ms for its exit, an output overflow or the time limit. While both sides run they share only an
 * atomic overflow flag; the reader's other results are read after its thread has been joined. The
 * child must have ended or been killed before a reader is joined, because a reader normally stops
 * only at the end of its pipe.
 */
#include "velmora/media/command.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::media {

using core::VelmoraError;

namespace {

// This bounds how late an exit, an overflow or a time-out is noticed, so even a very short command
// can cost about 20 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Linux keeps 15 bytes of a thread name; this is "velmora-command-pipe" cut to fit.
constexpr const char* kReaderThreadName = "velmora-command";

// One captured stream: a thread that reads the pipe to its end.
class OutputReader {
public:
    // Throws std::system_error when the thread cannot be started.
    OutputReader(UniqueFd pipe, std::size_t max_bytes)
        : pipe_(std::move(pipe)), max_bytes_(max_bytes), thread_([this] { run(); }) {}
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    // Destroying a std::thread that is still joinable terminates the process. After join() the
    // thread is no longer joinable and this does nothing.
    ~OutputReader() {
        if (thread_.joinable()) thread_.join();
    }

    // Set once the child wrote more than the cap; the reader has stopped and closed its end.
    bool overflowed() const { return overflowed_.load(); }

    // The buffer, or the read error / crash turned into the runner's error.
    Result<std::string> join(const Argv& argv) {
        // Joining first is what makes the plain members below readable without a lock. Call it
        // once per reader: a second join of the same thread would throw.
        thread_.join();
        if (crashed_) return core::fail_message(fmt::format("command output reader panicked: {}", program_text(argv)));
        if (read_errno_) return core::fail(VelmoraError::from_errno(argv[0], read_errno_));
        // After an overflow this still returns the truncated text as a success, so the caller has
        // to ask overflowed() as well.
        return std::move(buffer_);
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), kReaderThreadName);
        // An exception leaving a thread's function would terminate the engine; a failed allocation
        // in append() is recorded in crashed_ instead.
        try {
            char block[65536];
            for (;;) {
                const ssize_t n = ::read(pipe_.get(), block, sizeof block);
                if (n > 0) {
                    // Tested before appending, so the buffer never exceeds the cap and an exact
                    // fit passes. With a cap of 100000, reads of 65536 and 34464 bytes are kept,
                    // and one byte more is an overflow whose block is dropped.
                    if (buffer_.size() + static_cast<std::size_t>(n) > max_bytes_) {
                        overflowed_ = true;
                        break;
                    }
                    buffer_.append(block, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    // End of file comes once every write end is closed, including copies inherited
                    // by the child's own children.
                    break;
                } else if (errno != EINTR) {
                    read_errno_ = errno;
                    break;
                }
            }
        } catch (...) {
            crashed_ = true;
        }
        // Closing the read end after an early stop makes a child that keeps writing fail with a
        // broken pipe instead of blocking on a full one.
        pipe_.reset();
    }

    UniqueFd pipe_;
    std::size_t max_bytes_;
    std::string buffer_;
    // Atomic because the polling thread reads it while the reader is still running.
    std::atomic<bool> overflowed_{false};
    int read_errno_ = 0;
    bool crashed_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

Result<std::string> join_output_reader(std::optional<OutputReader>& reader, const Argv& argv) {
    if (!reader) return std::string{};
    return reader->join(argv);
}

bool overflowed(const std::optional<OutputReader>& reader) { return reader && reader->overflowed(); }

}  // namespace

// NaN, zero and negative values give a zero limit. Huge values are capped before the cast, since
// converting an out-of-range double to an integer is undefined. The count is in nanoseconds, so
// 1.5 becomes 1500000000.
Timeout timeout_from_seconds(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return Timeout::zero();
    const double max_seconds = static_cast<double>(Timeout::max().count()) / 1e9;
    if (seconds >= max_seconds) return Timeout::max();
    return Timeout(static_cast<Timeout::rep>(seconds * 1e9));
}

Timeout timeout_from_env(const std::string& name, double default_seconds) {
    const double v = core::env_f64_or(name, default_seconds);
    // Only a negative or non-finite value falls back to the default; 0 is accepted and means a
    // zero limit.
    if (!std::isfinite(v) || v < 0) return timeout_from_seconds(default_seconds);
    return timeout_from_seconds(v);
}

std::string format_timeout(Timeout limit) {
    return core::format_fixed(static_cast<double>(limit.count()) / 1e9, 1);
}

std::string program_text(const Argv& argv) { return argv.empty() ? std::string{} : core::utf8_lossy(argv[0]); }

Result<CommandOutput> run_command(const Argv& argv, Timeout limit, bool capture_stdout, bool capture_stderr,
                                  std::size_t max_output,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
    if (argv.empty()) return core::fail_message("empty command");
    SpawnOptions options;
    options.env_overrides = env;
    // A stream that is not captured goes to /dev/null, so the tool's chatter stays out of the
    // engine's own output.
    options.out = capture_stdout ? Stdio::Pipe : Stdio::Null;
    options.err = capture_stderr ? Stdio::Pipe : Stdio::Null;
    auto spawned = spawn_child(argv, options);
    if (!spawned) return core::fail(VelmoraError::from_errno(argv[0], spawned.error()));
    Child& child = *spawned;

    std::optional<OutputReader> out_reader, err_reader;
    try {
        if (capture_stdout) out_reader.emplace(std::move(child.stdout_pipe()), max_output);
    } catch (const std::system_error& e) {
        child.kill_and_reap();
        return core::fail(VelmoraError::from_error_code(argv[0], e.code()));
    }
    try {
        if (capture_stderr) err_reader.emplace(std::move(child.stderr_pipe()), max_output);
    } catch (const std::system_error& e) {
        // Kill before joining: the first reader waits for the end of its pipe, which a live child
        // could hold open indefinitely.
        child.kill_and_reap();
        (void)join_output_reader(out_reader, argv);
        return core::fail(VelmoraError::from_error_code(argv[0], e.code()));
    }

    // The exit check comes before the clock test, so even a zero limit gets one status check.
    std::variant<int, VelmoraError> outcome;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto status = child.try_wait();
        if (!status) {
            child.kill_and_reap();
            outcome = VelmoraError::from_errno(argv[0], status.error());
            break;
        }
        if (status->exited) {
            outcome = status->code;
            break;
        }
        // A child that writes without end must not fill the engine's memory.
        if (overflowed(out_reader) || overflowed(err_reader)) {
            child.kill_and_reap();
            outcome = VelmoraError::message(
                fmt::format("command output larger than {} bytes: {}", max_output, program_text(argv)));
            break;
        }
        // The limit is tested between sleeps, so it can overrun slightly: with 50 ms the checks
        // fall near 0, 20, 40 and 60 ms, and the last one times out.
        if (std::chrono::steady_clock::now() - started < limit) {
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        child.kill_and_reap();
        outcome = VelmoraError::message(
            fmt::format("command timeout after {}s: {}", format_timeout(limit), program_text(argv)));
        break;
    }

    // Both pipes are drained and both threads ended before anything is returned.
    auto out = join_output_reader(out_reader, argv);
    auto err = join_output_reader(err_reader, argv);

    if (auto* error = std::get_if<VelmoraError>(&outcome)) return core::fail(std::move(*error));
    // The child can pass the cap and exit before the loop sees the flag. This comes before the
    // exit code because the closed pipe may itself have made the child fail.
    if (overflowed(out_reader) || overflowed(err_reader))
        return core::fail_message(fmt::format("command output larger than {} bytes: {}", max_output, program_text(argv)));
    const int code = std::get<int>(outcome);
    // A failed command outranks a reader error. A child ended by signal 9 arrives here as code
    // 137.
    if (code != 0) return core::fail(VelmoraError::command_failed(program_text(argv), code));
    if (!out) return core::fail(std::move(out.error()));
    if (!err) return core::fail(std::move(err.error()));
    return CommandOutput{std::move(*out), std::move(*err)};
}

Result<std::string> run_command_capture_stdout(const Argv& argv, Timeout limit, std::size_t max_output) {
    auto output = run_command(argv, limit, true, false, max_output);
    if (!output) return core::fail(std::move(output.error()));
    return std::move(output->stdout);
}

Status run_command_quiet(const Argv& argv, Timeout limit) {
    auto output = run_command(argv, limit, false, false);
    if (!output) return core::fail(std::move(output.error()));
    return {};
}

}  // namespace velmora::media
