// Drives N model calls through one throttle preset against the loopback gateway stand-in and
// reports the request rate achieved against the preset's limit. Prints figures; never fails on time.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velmora/core/number.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;

int main(int argc, char** argv) {
    std::string provider = "gemini", preset = "tier2_fast";
    long long calls = 200, workers = 8;
    // Words are taken in pairs, which keeps argv[i + 1] in range. A count that doesn't parse keeps
    // its default.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--provider") provider = value;
        else if (key == "--preset") preset = value;
        else if (key == "--calls") calls = core::parse_i64_strict(value).value_or(calls);
        else if (key == "--workers") workers = core::parse_i64_strict(value).value_or(workers);
        else {
            std::cerr << "usage: throttle_bench [--provider P] [--preset S] [--calls N] [--workers W]\n";
            return 2;
        }
    }
    const auto row = llm::throttle_preset(provider, preset);
    auto throttle = llm::Throttle::create(provider, preset, "bench");
    // The row supplies the figures for the report and the throttle does the limiting, so both are
    // needed. The throttle is dereferenced and moved from further down, which makes this check a
    // precondition.
    if (!row || !throttle) {
        std::cerr << "throttle_bench: no preset " << provider << "/" << preset << "\n";
        return 2;
    }
    testsupport::GatewaySimOptions options;
    options.token = "bench-token";
    testsupport::GatewaySim sim(options);
    if (!sim.start()) return 1;
    llm::LlmClientConfig config;
    config.provider = llm::LlmProvider::Gateway;
    config.proxy_url = sim.base_url();
    config.user_token = config.api_key = options.token;
    config.base_url = sim.base_url() + "/v1";
    const auto client = llm::LlmClient::create(config).value();
    auto shared = std::make_shared<llm::SharedThrottle>(std::move(*throttle));

    llm::ChatRequest request{"bench-model", {{"user", "```json\n{\"shots\": []}\n```"}}, std::nullopt, "annotate-shot", 1000, 64};
    const llm::RetryPolicy policy{provider, 1, 0.0, 1800.0, 2, false};
    std::atomic<long long> next{0}, failures{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (long long w = 0; w < std::max(1LL, workers); ++w) {
        // fetch_add hands out each number once, so 200 calls are shared out as 0 to 199 however
        // the workers interleave. Each worker stops on the first number past the end, leaving next
        // at 208 with 8 workers. Locals are captured by reference, so the threads must be joined
        // before main goes on.
        pool.emplace_back([&] {
            while (next.fetch_add(1) < calls)
                if (!llm::call_with_shared_throttle(client, request, policy, shared)) ++failures;
        });
    }
    for (auto& t : pool) t.join();
    const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<std::chrono::steady_clock::time_point> times;
    // The rate is judged by arrival times at the simulator, sorted because the span below needs
    // the true first and last.
    for (const auto& r : sim.requests()) times.push_back(r.received);
    std::sort(times.begin(), times.end());
    const std::size_t burst = row->burst;
    double sustained = 0.0;
    // Leaves out the burst and needs at least two later requests to have an interval. With 200
    // requests and a burst of 10, times[10] to times[199] covers 189 intervals; over 63 s that is
    // 180 rpm. With too few requests the figure stays 0.
    if (times.size() > burst + 1) {
        const double span = std::chrono::duration<double>(times.back() - times[burst]).count();
        if (span > 0) sustained = double(times.size() - burst - 1) / span * 60.0;
    }
    const double limit = row->rpm;
    fmt::print("preset {}/{}: limit {} rpm, burst {}, {} workers\n", provider, preset, core::format_fixed(limit, 1), burst,
               workers);
    // The count is of requests the simulator recorded, not the --calls value.
    fmt::print("calls {} in {} s ({} failed)\n", times.size(), core::format_fixed(total_s, 2), failures.load());
    fmt::print("sustained after the burst: {} rpm ({} % of the limit; goal: within 5 %, never above)\n",
               core::format_fixed(sustained, 1), core::format_fixed(sustained / limit * 100.0, 1));
    // Divides by the whole wall time and counts the burst, so a short run can show more than the
    // preset's limit here.
    fmt::print("overall including the burst: {} rpm\n", core::format_fixed(times.size() / total_s * 60.0, 1));
    return 0;
}
