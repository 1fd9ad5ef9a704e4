#pragma once
// The stand-in as a separate program (velmora-gateway-sim), the way the demo and a person run it:
// a child process on a free loopback port, ended with SIGTERM when the value goes.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace velmora::testsupport {

class GatewaySimProgram {
public:
    // Starts `program` with `args` (and "--port 0" unless they name a port) and waits for its
    // "listening on" line; the error holds what it printed instead.
    static std::expected<GatewaySimProgram, std::string> start(const std::string& program, std::vector<std::string> args);
    ~GatewaySimProgram();
    GatewaySimProgram(GatewaySimProgram&& other) noexcept;
    GatewaySimProgram& operator=(GatewaySimProgram&&) = delete;
    GatewaySimProgram(const GatewaySimProgram&) = delete;

    const std::string& base_url() const { return base_url_; }  // "http://127.0.0.1:<port>"
    int port() const { return port_; }

private:
    GatewaySimProgram() = default;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string base_url_;
};

}  // namespace velmora::testsupport
