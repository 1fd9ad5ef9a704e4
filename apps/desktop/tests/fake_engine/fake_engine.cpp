// A stand-in for the engine's process command in the runner tests: `fake-engine <scenario>
// process <video> --output-root <root> ...` runs the scenario's steps, one per line:
//   out <text> / err <text>   a line on stdout / stderr (\r, \n and \xHH escapes decoded)
//   raw <text>                bytes on stdout as they are, no line feed added
//   burst <bytes>             that many bytes of 99-letter lines on stdout
//   workdir <id>              creates <root>/.velmora-work/runs/<id> and prints its line
//   products [name...]        writes <stem>+分镜表.csv and <stem>+拉片.md (or the names) in the product folder
//   report <code> <stage> <message>   error.json in the work folder and a failed record in runs.json
//   pid                       writes its process id to <root>/engine.pid
//   env <name>                prints "<name>=<value>" on stdout, or "<name> unset"
//   child                     starts `sleep 30` holding stdout and stderr open (id in <root>/child.pid)
//   group-child               starts `sleep 30` leading a process group of its own, as the engine runs
//                             its tools (id in <root>/group-child.pid)
//   spawn-forever             starts such a child every 5 ms (30 s at most)
//   hang                      sleeps 60 s (until killed)
//   wait <file>               waits until the file exists (60 s at most)
//   gateway-fail <base> <token>   fails its own gateway job (--gateway-job-id) as the engine does at a failed end
//   exit <code>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/config/paths.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/video_jobs.hpp"
#include "velmora/runtime/error_report.hpp"
#include "velmora/runtime/run_history.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[i + 1];
            if (c == 'r') { out += '\r'; ++i; continue; }
            if (c == 'n') { out += '\n'; ++i; continue; }
            if (c == 'x' && i + 3 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

void put(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool fail_gateway_job(const std::string& base, const std::string& token, const std::string& job_id) {
    llm::LlmClientConfig c;
    c.api_key = token;
    c.base_url = base + "/v1";
    c.proxy_url = base;
    c.user_token = token;
    c.provider = llm::LlmProvider::Gateway;
    auto client = llm::LlmClient::create(std::move(c));
    if (!client) return false;
    auto jobs = llm::VideoJobClient::create(*client);
    return jobs && jobs->fail_job(job_id, "finish:fake-engine-run", std::string("PIPELINE_FAILED"), std::string("boom"));
}

pid_t start_group_child() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

runtime::ErrorCode code_named(const std::string& name) {
    for (int i = 0; i <= static_cast<int>(runtime::ErrorCode::HoldFuseNearLimit); ++i)
        if (runtime::error_code_name(static_cast<runtime::ErrorCode>(i)) == name) return static_cast<runtime::ErrorCode>(i);
    return runtime::ErrorCode::Unknown;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    std::ifstream scenario(argv[1]);
    const fs::path video = argv[3];
    fs::path root;
    std::string job_id;
    for (int i = 4; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--output-root") root = argv[i + 1];
        if (std::string(argv[i]) == "--gateway-job-id") job_id = argv[i + 1];
    }
    const fs::path product = root / (video.stem().string() + "_output");
    fs::path work;
    std::string line;
    while (std::getline(scenario, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        std::string rest;
        std::getline(in >> std::ws, rest);
        if (op == "out") put(1, decode(rest) + "\n");
        else if (op == "err") put(2, decode(rest) + "\n");
        else if (op == "raw") put(1, decode(rest));
        else if (op == "burst") {
            std::size_t left = std::stoul(rest);
            while (left > 0) {
                const std::size_t n = std::min<std::size_t>(left, 100);
                put(1, std::string(n - 1, 'a') + "\n");
                left -= n;
            }
        } else if (op == "workdir") {
            work = root / ".velmora-work" / "runs" / rest / (video.stem().string() + "_output");
            fs::create_directories(work);
            put(1, "process-native work_dir: " + work.string() + "\n");
        } else if (op == "products") {
            fs::create_directories(product);
            std::vector<std::string> names;
            std::istringstream list(rest);
            for (std::string n; list >> n;) names.push_back(n);
            if (names.empty()) names = {video.stem().string() + "+分镜表.csv", video.stem().string() + "+拉片.md"};
            for (const auto& n : names) std::ofstream(product / n) << "x";
        } else if (op == "report") {
            std::istringstream parts(rest);
            std::string code, stage, message;
            parts >> code >> stage;
            std::getline(parts >> std::ws, message);
            runtime::ErrorArtifact a;
            a.code = code_named(code);
            a.message = message;
            a.stage = stage;
            if (!runtime::write_error_json(work, a)) return 70;
            if (!runtime::record_failed_run(work, video, message, 2, config::data_dir() / "runs.json")) return 71;
        } else if (op == "env") {
            const char* value = std::getenv(rest.c_str());
            put(1, value ? rest + "=" + value + "\n" : rest + " unset\n");
        } else if (op == "pid") {
            std::ofstream(root / "engine.pid") << ::getpid();
        } else if (op == "child") {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
                _exit(127);
            }
            std::ofstream(root / "child.pid") << child;
        } else if (op == "group-child") {
            std::ofstream(root / "group-child.pid") << start_group_child();
        } else if (op == "spawn-forever") {
            for (int i = 0; i < 6000; ++i) {
                start_group_child();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (op == "hang") {
            std::this_thread::sleep_for(std::chrono::seconds(60));
        } else if (op == "wait") {
            for (int i = 0; i < 6000 && !fs::exists(rest); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (op == "gateway-fail") {
            std::istringstream parts(rest);
            std::string base, token;
            parts >> base >> token;
            if (!fail_gateway_job(base, token, job_id)) return 72;
        } else if (op == "exit") {
            return std::stoi(rest);
        }
    }
    return 0;
}
