/*
 * Runs a gateway simulator as a child process and learns its address from the first line it
 * prints. start() spawns it with stdout on a pipe; the resulting object owns the process id and
 * the pipe's read end, and its destructor stops and reaps the child.
 */
#include "velmora/testsupport/gateway_sim_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

extern char** environ;

namespace velmora::testsupport {

namespace {

constexpr std::string_view kListening = "velmora-gateway-sim listening on http://127.0.0.1:";

// The first line the program prints, waiting at most a minute (a loaded machine starts slowly).
std::string first_line(int fd) {
    std::string text;
    for (int i = 0; i < 600 && text.find('\n') == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Without a newline, find gives npos and the whole partial text is returned, so start() can
    // quote it in its error.
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::expected<GatewaySimProgram, std::string> GatewaySimProgram::start(const std::string& program,
                                                                        std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--port") == args.end()) args.insert(args.begin(), {"--port", "0"});
    args.insert(args.begin(), program);
    int fds[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copy on its stdout lacks
    // the flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GatewaySimProgram sim;
    const int rc = posix_spawn(&sim.pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end must be closed as well, or first_line would not see end of file when
    // the child exits early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    sim.out_ = fds[0];
    if (rc != 0) {
        sim.pid_ = -1;
        return std::unexpected("cannot start " + program);
    }
    const std::string line = first_line(sim.out_);
    // Returning here destroys sim, which terminates the child.
    if (!line.starts_with(kListening)) return std::unexpected("the stand-in did not start: \"" + line + "\"");
    sim.port_ = std::stoi(line.substr(kListening.size()));
    sim.base_url_ = line.substr(line.find("http://"));
    return sim;
}

GatewaySimProgram::GatewaySimProgram(GatewaySimProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), port_(other.port_),
      base_url_(std::move(other.base_url_)) {}

GatewaySimProgram::~GatewaySimProgram() {
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
}

}  // namespace velmora::testsupport
