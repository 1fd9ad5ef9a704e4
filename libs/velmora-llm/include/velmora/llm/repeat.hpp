#pragma once
// Gateway requests that carry an idempotency key (credit holds, video-job create, start and ends)
// are sent again with the same key when the first try may not have reached the gateway or the
// gateway could not finish it: the gateway answers a repeat with what it already did.
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "velmora/llm/error.hpp"
#include "velmora/llm/http.hpp"

namespace velmora::llm {

struct RepeatRule {
    // One repeat after each wait.
    std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4)};
    // The whole operation, its repeats and waits included; none: each try has the client's time-outs.
    std::optional<std::chrono::milliseconds> limit;
    // A 429 or 408 is repeated like a 5xx: for the calls that close or hold a run's credits, where
    // a busy gateway must not turn into a lost settlement or a hold left frozen.
    bool busy_repeated = false;

    // The waits above; in a development build VELMORA_TEST_REPEAT_WAIT_MS (whole milliseconds)
    // replaces the first wait and the later ones keep doubling, so tests need not sleep seconds.
    static RepeatRule from_env();
};

// No reply, a broken reply, a time-out, or a 5xx answer (also a 429 or 408 with `busy_repeated`).
// Any other 4xx is the gateway's considered answer; a failure marked unmendable would only recur.
bool is_repeatable(const LlmError& error, bool busy_repeated = false);

// The tries of one operation: the HTTP client of each try (its time-outs cut to what is left of
// the limit) and whether a failure is worth another try (after its wait).
class RepeatRun {
public:
    RepeatRun(const RepeatRule& rule, const HttpClient& http);

    HttpClient client() const;
    bool again(const LlmError& error);

private:
    const RepeatRule& rule_;
    const HttpClient& http_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::size_t repeats_ = 0;
};

// `send(http)` until it succeeds, fails for good, or the repeats or the time are used up; the last
// result is returned.
template <class Send>
auto send_repeating(const RepeatRule& rule, const HttpClient& http, Send&& send) {
    RepeatRun run(rule, http);
    for (;;) {
        auto out = send(run.client());
        if (out || !run.again(out.error())) return out;
    }
}

}  // namespace velmora::llm
