// `analysis` (the model's rhythm analysis of a finished work folder) and `breakdown-csv` (the
// storyboard table).
#include <fmt/format.h>

#include <chrono>

#include "velmora/cli/commands/analysis_commands.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/cli/stages/speaker_resolve.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/analysis/analysis.hpp"
#include "velmora/pipeline/render/render.hpp"

namespace velmora::cli {

using core::Json;

// Adds up what one chat request may cost in tokens: the user message at three characters per
// token, rounded up, plus the full reply allowance. A 10-character message with max_tokens 4096
// gives (10 + 2) / 3 + 4096 = 4100. The division is integer division, so the + 2 is what rounds
// up, and an empty message adds 0.
std::uint64_t analysis_estimated_tokens(std::string_view user_message, std::uint32_t max_tokens) {
    const std::uint64_t chars = core::char_count(user_message);
    return (chars + 2) / 3 + max_tokens;
}

// Builds the request from the work folder's stats, sends it through the throttle and retry policy,
// and stores the reply as analysis.md. Each failure up to and including that write ends the
// command; after it, a failure to record usage is only a warning.
Status run_analysis(WorkDirArgs args) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path& work = args.work_dir;
    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(std::move(layout.error()));
    // Must stay ahead of the PELLIX_ lookups below, which read their settings from the environment
    // when they are called.
    if (auto ok = load_engine_env(layout->root); !ok) return ok;

    const std::string provider = core::env_string_or("PELLIX_LAYER2_PROVIDER", "gemini");
    auto client = llm::llm_client_for_provider(provider);
    if (!client) return core::fail_message(client.error().display());

    std::string system;
    // A gateway client gets an empty system message, so the prompt file need not exist for it. For
    // other clients an unreadable prompt stops the command before any request is made.
    if (!client->is_gateway()) {
        auto prompt = core::read_text_file(layout->resource_root / "prompts" / "analysis_gen.md");
        if (!prompt) return core::fail(std::move(prompt.error()));
        system = std::move(*prompt);
    }

    auto stats = pipeline::load_analysis_stats(work);
    if (!stats) return core::fail(std::move(stats.error()));
    const std::string user = pipeline::build_analysis_user_message(*stats);

    const std::string model = core::env_string_or("PELLIX_ANALYSIS_MODEL", "gemini-3.1-flash-lite");
    const std::uint32_t max_tokens = core::env_u32_or("PELLIX_ANALYSIS_MAX_TOKENS", 4096);
    const std::string preset = core::env_string_or("PELLIX_LAYER2_THROTTLE_PRESET", "normal");
    auto throttle = llm::Throttle::create(provider, preset, std::string("layer2/analysis"));
    if (!throttle) return core::fail_message(throttle.error());

    llm::ChatRequest request;
    request.model = model;
    request.messages = {{"system", Json(system)}, {"user", Json(user)}};
    request.task = "generate-analysis";
    // The estimate uses the same max_tokens as the request, so changing the setting moves both
    // together.
    request.estimated_tokens = analysis_estimated_tokens(user, max_tokens);
    request.max_tokens = max_tokens;
    llm::RetryPolicy policy = llm::provider_retry_policy(provider);
    auto outcome = llm::call_with_retry(*client, request, policy, &*throttle);
    if (!outcome) return core::fail_message(outcome.error().display());

    const fs::path path = work / "analysis.md";
    // The write comes before the usage record, so when it fails no usage file is written for this
    // call either.
    if (auto ok = core::atomic_write(path, outcome->response.content); !ok) return ok;

    ThrottleStats figures;
    // Stats that are not a JSON object leave figures empty, and the usage record is still written
    // without them.
    if (const Json s = throttle->stats_json(); s.is_object())
        for (const auto& [key, value] : s.items()) figures.emplace(key, value);
    std::vector<UsageRecord> records{llm_usage_record(kAnalysisUsage.layer, provider, model, *outcome)};
    // Measured from the start of the command, so it includes setup and whatever time the call
    // spent on retries.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The analysis is already on disk here, so a failed usage write must not turn the command into
    // a failure.
    if (auto written = write_stage_usage(work, kAnalysisUsage.file, std::move(records), figures, kAnalysisUsage.layer,
                                         elapsed);
        !written)
        warn_usage_write_failed(kAnalysisUsage, written.error());
    core::print_line(fmt::format("analysis written: {}", path_text(path)));
    return {};
}

Status run_breakdown_csv(WorkDirArgs args) {
    // No result is looked at: the resolver runs first for its effect on the work folder, and the
    // CSV is attempted next.
    auto_run_speaker_resolver(args.work_dir);
    auto path = pipeline::write_breakdown_csv(args.work_dir);
    if (!path) return core::fail(std::move(path.error()));
    core::print_line(fmt::format("breakdown csv written: {}", path_text(*path)));
    return {};
}

}  // namespace velmora::cli
