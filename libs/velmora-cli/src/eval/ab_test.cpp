// ab-test-layer1: the opening layer-1 batches of a work folder sent to several models, one request
// at a time, each step recorded as soon as it is known, under a spending limit in CNY.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/eval/ab_report.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/stages/layer1.hpp"
#include "velmora/cli/stages/shared_routines.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/path_component.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/annotate/annotate.hpp"
#include "velmora/runtime/usage.hpp"

namespace velmora::cli {

using core::Json;

namespace {

constexpr std::string_view kBudgetVariable = "PELLIX_AB_BUDGET_CNY";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

core::Status make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(dir, ec));
    return {};
}

// A NaN budget would never stop the run and a negative one would stop it after any step.
core::Result<double> read_budget(const std::optional<double>& option) {
    if (option) {
        if (std::isnan(*option) || *option < 0.0)
            return core::fail_message(fmt::format("invalid --budget-cny: {} (expected a number of CNY, 0 or more)", *option));
        return *option;
    }
    const std::string name(kBudgetVariable);
    const double value = core::env_f64_or(name, 30.0);
    if (std::isnan(value) || value < 0.0)
        return core::fail_message(fmt::format("invalid {}: {} (expected a number of CNY, 0 or more)", name,
                                              core::env_text(name).value_or("")));
    return value;
}

core::Result<std::vector<Json>> read_rows(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_array())
        return core::fail(
            core::json_shape_error(path, "expected a JSON array of shot rows, found " + core::json_type_name(*doc)));
    return std::vector<Json>(doc->begin(), doc->end());
}

struct AbCalls {
    const llm::LlmClient* client = nullptr;
    std::string provider;
    std::uint32_t max_tokens = 16000;
    std::string system_prompt;
    pipeline::AnnotateSettings context;
};

// One (batch, model) step; the usage record of a reply goes to `usage`.
Json run_step(const AbCalls& calls, llm::Throttle& throttle, const Layer1Batch& batch, const std::string& model,
              std::vector<UsageRecord>& usage, double& spent_cny) {
    pipeline::AnnotateSettings context = calls.context;
    context.model = model;
    auto content = pipeline::build_annotate_batch_content(batch, context);
    if (!content) return ab_failed_record(model, batch.batch_index, content.error().display());

    llm::ChatRequest request;
    request.model = model;
    request.messages = {{"system", Json(calls.system_prompt)}, {"user", Json(*content)}};
    request.fallback_model = model;  // a switch after rate limits keeps the model under test
    request.task = "annotate-shot";
    request.estimated_tokens =
        pipeline::estimate_request_tokens(calls.system_prompt, *content, calls.provider) + calls.max_tokens;
    request.max_tokens = calls.max_tokens;
    llm::RetryPolicy policy = llm::provider_retry_policy(calls.provider);
    policy.downgrade_after = std::max<std::uint64_t>(core::env_u32_or("PELLIX_ANNOTATE_RATE_LIMIT_FALLBACK_AFTER", 2), 1);

    auto outcome = llm::call_with_retry(*calls.client, request, policy, &throttle);
    if (!outcome) return ab_failed_record(model, batch.batch_index, outcome.error().display());

    UsageRecord record = llm_usage_record(kAbTestLayer, calls.provider, model, *outcome);
    const double cost_usd = record.cost_usd();
    usage.push_back(std::move(record));

    AbReply reply;
    reply.raw_response = outcome->response.content;
    if (auto parsed = pipeline::parse_annotate_response(reply.raw_response)) {
        reply.annotations = pipeline::spread_unsplit_answers(batch.shots, *parsed);
    } else {
        reply.parse_error = parsed.error().display();
    }
    reply.validation = contracts::validate_annotation_output(batch.shots, Json(reply.annotations));
    Json out = ab_reply_record(model, batch.batch_index, reply);
    spent_cny += cost_usd * runtime::usd_to_cny_rate();
    return out;
}

}  // namespace

Status run_ab_test_layer1(AbTestLayer1Args args) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path& work = args.work_dir;

    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(std::move(layout.error()));
    if (auto ok = load_engine_env(layout->root); !ok) return ok;

    const fs::path aligned = work / "structured_data" / "aligned_data.json";
    {
        std::error_code ec;
        if (!fs::exists(aligned, ec) || ec)
            return core::fail_message(fmt::format("aligned_data.json not found: {}", path_text(aligned)));
    }

    const std::vector<std::string> models = split_ab_models(args.models);
    if (models.empty()) return core::fail_message("no models specified");

    auto budget = read_budget(args.budget_cny);
    if (!budget) return core::fail(std::move(budget.error()));

    std::string run_id;
    if (args.run_id) {
        // The id names a folder under ab_runs/.
        if (auto ok = core::check_path_component(*args.run_id, "run id"); !ok) return ok;
        run_id = *args.run_id;
    } else {
        run_id = fmt::format("native-{}", unix_timestamp_secs());
    }
    const fs::path run_dir = work / "ab_runs" / run_id;
    if (auto ok = make_dirs(run_dir); !ok) return ok;

    auto rows = read_rows(aligned);
    if (!rows) return core::fail(std::move(rows.error()));
    *rows = pipeline::split_long_shots(*rows, core::env_f64_or("PELLIX_SCENE_FALLBACK_SHOT_S", 60.0), 50);
    std::vector<Layer1Batch> batches =
        split_annotation_batches(*rows, work / "structured_data" / "keyframes", 600.0, 25, 80);
    const std::uint64_t total_batches = batches.size();
    if (batches.size() > args.batches) batches.resize(static_cast<std::size_t>(args.batches));

    attach_characters_to_batches(batches, load_layer1_characters(work));

    AbCalls calls;
    calls.provider = core::env_string_or("PELLIX_LAYER1_PROVIDER", "gemini");
    calls.max_tokens = core::env_u32_or("PELLIX_ANNOTATE_MAX_TOKENS", 16000);
    const std::string image_detail = core::env_string_or("PELLIX_ANNOTATE_IMAGE_DETAIL_EXPERIMENT", "low");
    const std::string preset = core::env_string_or("PELLIX_THROTTLE_PRESET", "safe");

    auto client = llm::llm_client_for_provider(calls.provider);
    if (!client) return core::fail_message(client.error().display());
    calls.client = &*client;
    if (!client->is_gateway()) {
        auto prompt = core::read_text_file(layout->resource_root / "prompts" / "annotate_batch.md");
        if (!prompt) return core::fail(std::move(prompt.error()));
        calls.system_prompt = std::move(*prompt);
    }
    calls.context.image_detail = image_detail;
    calls.context.provider = calls.provider;
    calls.context.base_url = client->base_url();
    calls.context.previous_context_max_chars = core::env_usize_or("PELLIX_PREVIOUS_CONTEXT_MAX_CHARS", 1200);

    // One throttle per model under test: a fatal answer stops its throttle for good, and one
    // model the gateway does not know must not fail the steps of the others. Requests still go
    // one at a time. A provider outside the throttle table ends the run here, before any call.
    std::map<std::string, llm::Throttle> throttles;
    for (const auto& model : models) {
        if (throttles.contains(model)) continue;
        auto throttle = llm::Throttle::create(calls.provider, preset, std::string("layer1/ab"));
        if (!throttle) return core::fail_message(throttle.error());
        throttles.emplace(model, std::move(*throttle));
    }

    std::vector<UsageRecord> usage;
    std::vector<Json> records;
    double spent_cny = 0.0;
    std::string status(kAbStatusFinished);
    for (const auto& batch : batches) {
        for (const auto& model : models) {
            const fs::path model_dir = run_dir / sanitize_file_component(model);
            if (auto ok = make_dirs(model_dir); !ok) return ok;
            const fs::path file = model_dir / fmt::format("batch_{:03}.json", batch.batch_index);
            const auto step_started = std::chrono::steady_clock::now();
            Json record = run_step(calls, throttles.at(model), batch, model, usage, spent_cny);
            record["elapsed_seconds"] = core::round_half_away(seconds_since(step_started), 3);
            record["batch_file"] = path_text(file);
            if (auto ok = core::atomic_write_json(file, record); !ok) return ok;
            records.push_back(std::move(record));
            if (spent_cny > *budget) {
                status = std::string(kAbStatusBudgetStopped);
                break;
            }
        }
        if (status == kAbStatusBudgetStopped) break;
    }

    Json summary = summarize_ab_models(models, usage, records, total_batches);
    const AbRecommendation recommendation = recommend_ab_candidate(summary, status);
    Json batch_rows = Json::array();
    for (const auto& record : records) batch_rows.push_back(summarize_ab_batch(record));
    const Json report{{"batch_count", batches.size()},
                      {"batches", std::move(batch_rows)},
                      {"budget_cny", *budget},
                      {"created_at_unix", unix_timestamp_secs()},
                      {"elapsed_seconds", core::round_half_away(seconds_since(started), 3)},
                      {"models", models},
                      {"provider", calls.provider},
                      {"recommendation", recommendation.to_value()},
                      {"run_id", run_id},
                      {"source", "native-layer1-ab"},
                      {"spent_cny", core::round_half_away(spent_cny, 4)},
                      {"status", status},
                      {"summary", std::move(summary)},
                      {"total_batches", total_batches},
                      {"work_dir", path_text(work)}};
    if (auto ok = core::atomic_write_json(run_dir / "report.json", report); !ok) return ok;
    const fs::path markdown = run_dir / "report.md";
    if (auto ok = core::atomic_write(markdown, render_ab_report_markdown(report)); !ok) return ok;
    core::print_line(fmt::format("native Layer 1 AB report: {}", path_text(markdown)));
    return {};
}

}  // namespace velmora::cli
