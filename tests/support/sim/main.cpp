// velmora-gateway-sim: the loopback gateway stand-in as a program, for the demo and manual runs.
// Serves on 127.0.0.1 until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/number.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

namespace {

constexpr const char* kUsage =
    "usage: velmora-gateway-sim [--port N] [--transcript FILE] [--token TOKEN] [--credits N] [--job ID]\n"
    "                           [--account EMAIL:PASSWORD] [--invite CODE] [--open-registration] [--quiet]\n"
    "                           [--queue-seconds N] [--slow-models MS] [--demo-answers]\n"
    "  --queue-seconds N  a created job waits N seconds in the queue, then starts (default: until moved)\n"
    "  --slow-models MS   every model answer waits MS milliseconds\n"
    "  --demo-answers     model answers built from the request: named speakers take turns over its lines\n";

// Returns 2 so that main can end with one return statement on a bad command line. Failures after
// the arguments were understood, such as an unreadable transcript or a failed bind, end with 1
// instead.
int usage_error(const std::string& why) {
    std::cerr << "velmora-gateway-sim: " << why << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    testsupport::GatewaySimOptions options;
    options.log = true;
    options.registration_grant = true;
    std::vector<std::string> jobs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument by advancing the loop's own index, so an option must call it
        // exactly once. It gives nullopt when the option is the last word on the line.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--open-registration") {
            options.open_registration = true;
        } else if (arg == "--quiet") {
            options.log = false;
        } else if (arg == "--demo-answers") {
            options.demo_answers = true;
        } else if (arg == "--queue-seconds" || arg == "--slow-models") {
            const auto v = value();
            const auto n = v ? core::parse_i64_strict(*v) : std::nullopt;
            // One upper bound serves both options: 86,400,000 is one day for --slow-models in
            // milliseconds, but 1000 days for --queue-seconds. Zero is accepted.
            if (!n || *n < 0 || *n > 86'400'000) return usage_error(arg + " needs a number");
            if (arg == "--queue-seconds") options.queue_time = std::chrono::seconds(*n);
            else options.model_delay = std::chrono::milliseconds(*n);
        } else if (arg == "--port" || arg == "--credits") {
            const auto v = value();
            const auto n = v ? core::parse_i64_strict(*v) : std::nullopt;
            // Port 0 passes on purpose, since it asks for a free port; only the port has an upper
            // limit here.
            if (!n || *n < 0 || (arg == "--port" && *n > 65535)) return usage_error(arg + " needs a number");
            if (arg == "--port") options.port = static_cast<int>(*n);
            else options.credits = *n;
        } else if (arg == "--token") {
            const auto v = value();
            if (!v || v->empty()) return usage_error("--token needs a value");
            options.token = *v;
        } else if (arg == "--job") {
            const auto v = value();
            if (!v || v->empty()) return usage_error("--job needs an id");
            jobs.push_back(*v);
        } else if (arg == "--account") {
            const auto v = value();
            const auto colon = v ? v->find(':') : std::string::npos;
            // A missing value also leaves colon at npos, so v is not dereferenced below. Only the
            // first colon splits: "a@b:c:d" gives the password "c:d", and "a@b:" gives an empty
            // one.
            if (!v || colon == 0 || colon == std::string::npos) return usage_error("--account needs EMAIL:PASSWORD");
            options.accounts[v->substr(0, colon)] = v->substr(colon + 1);
        } else if (arg == "--invite") {
            const auto v = value();
            if (!v || v->empty()) return usage_error("--invite needs a code");
            options.invite_codes.push_back(*v);
        } else if (arg == "--transcript") {
            const auto v = value();
            if (!v) return usage_error("--transcript needs a file");
            auto text = core::read_text_file(*v);
            if (!text) {
                std::cerr << "velmora-gateway-sim: " << text.error().display() << "\n";
                return 1;
            }
            // Blank lines are skipped and a CR before the newline is dropped, so "a\r\n\nb" yields
            // "a" and "b". A last line without a newline ends at the text's size, and end + 1 then
            // stops the loop.
            std::size_t start = 0;
            while (start < text->size()) {
                auto end = text->find('\n', start);
                if (end == std::string::npos) end = text->size();
                std::string line = text->substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) options.transcript.push_back(line);
                start = end + 1;
            }
        } else {
            return usage_error("unknown argument " + arg);
        }
    }

    // Threads inherit the mask of the thread that creates them, so blocking here keeps both
    // signals pending for the sigwait below. Unblocked, their default action would end the process
    // before sim.stop() runs.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server threads start
    // Writing to a client that has already closed its connection then fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    testsupport::GatewaySim sim(options);
    // The hold comes first because the job must carry its id. Each --job reserves 100 credits, so
    // two of them leave 800 of the default 1000. Repeating an id takes a second hold, while
    // put_job keeps one job that points to the newer hold. This happens before start(), so the
    // first request already sees the jobs.
    for (const auto& id : jobs) {
        const std::string hold = sim.add_hold(100, id);
        sim.put_job(core::Json{{"job_id", id}, {"status", "running"}, {"hold_id", hold}, {"hold_credits", 100}});
    }
    std::string why;
    if (!sim.start(&why)) {
        std::cerr << "velmora-gateway-sim: " << why << "\n";
        return 1;
    }
    // Printed after the bind, when the real port is known even for --port 0. GatewaySimProgram
    // waits for this line, and endl flushes it at once even into a pipe.
    std::cout << "velmora-gateway-sim listening on " << sim.base_url() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    sim.stop();
    return 0;
}
