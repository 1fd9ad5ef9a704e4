// Handing a subcommand to a retained Python worker: find the engine layout, run the worker with
// its argument list and return its outcome unchanged (its output passes straight through).
#include "velmora/cli/commands/legacy_forwarding.hpp"

#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/pybridge/manifest.hpp"
#include "velmora/pybridge/worker_run.hpp"

namespace velmora::cli {

namespace {

Status run_in_worker_layout(const std::vector<std::string>& worker_args) {
    auto layout = pybridge::discover_worker_layout();
    if (!layout) return std::unexpected(layout.error());
    return pybridge::run_worker(*layout, worker_args);
}

}  // namespace

std::vector<std::string> forward_worker_args(std::string_view name, const ForwardArgs& args) {
    std::vector<std::string> out{std::string(name)};
    out.insert(out.end(), args.args.begin(), args.args.end());
    return out;
}

std::vector<std::string> process_legacy_worker_args(const ProcessArgs& args) {
    std::vector<std::string> out{"process", args.video.native()};
    const std::pair<bool, const char*> switches[] = {
        {args.skip_layer1, "--skip-layer1"}, {args.skip_layer2, "--skip-layer2"},   {args.skip_script, "--skip-script"},
        {args.skip_analysis, "--skip-analysis"}, {args.skip_csv, "--skip-csv"},     {args.skip_refine, "--skip-refine"},
        {args.skip_backfill, "--skip-backfill"}, {args.skip_episodes, "--skip-episodes"},
    };
    for (const auto& [on, flag] : switches)
        if (on) out.emplace_back(flag);
    push_opt_arg(out, "--episode-count", args.episode_count);
    push_opt_arg(out, "--output-root", args.output_root);
    if (args.product_output) out.emplace_back("--product-output");
    if (args.force) out.emplace_back("--force");
    if (args.fresh) out.emplace_back("--fresh");
    return out;
}

Status forward_legacy_command(std::string_view name, ForwardArgs args) {
    return run_in_worker_layout(forward_worker_args(name, args));
}

Status run_ui() { return run_in_worker_layout({"ui"}); }

Status run_process_legacy(ProcessArgs args) {
    // Refused before anything is looked up: the legacy pipeline would drop the table silently.
    if (args.characters) return core::fail_message(std::string(kProcessLegacyCharactersRefusal));
    return run_in_worker_layout(process_legacy_worker_args(args));
}

Status run_name_characters_legacy(WorkDirArgs args) {
    return run_in_worker_layout({"name-characters", args.work_dir.native()});
}

}  // namespace velmora::cli
