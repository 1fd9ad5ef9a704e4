// Handing a subcommand to a retained Python worker: find the engine layout, run the worker with
// its argument list and return its outcome unchanged (its output passes straight through).
#include "velmora/cli/commands/legacy_forwarding.hpp"

#include <system_error>

#include "velmora/cli/program/command_helpers.hpp"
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

// The worker runs in the Python root: a word naming a file or folder of the engine's current
// folder is handed over absolute. The person probe's words are all its work folder, which may
// not exist yet, so each of them is.
core::Result<std::vector<std::string>> absolute_worker_words(std::string_view name, std::vector<std::string> words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string& word = words[i];
        if (word.empty() || word.starts_with('-') || fs::path(word).is_absolute()) continue;
        std::error_code ec;
        if (name != "person-probe" && !fs::exists(fs::symlink_status(word, ec))) continue;
        auto absolute = absolute_path(word);
        if (!absolute) return core::fail(std::move(absolute.error()));
        word = absolute->native();
    }
    return words;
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
    auto words = absolute_worker_words(name, forward_worker_args(name, args));
    if (!words) return core::fail(std::move(words.error()));
    return run_in_worker_layout(*words);
}

Status run_ui() { return run_in_worker_layout({"ui"}); }

Status run_process_legacy(ProcessArgs args) {
    // Refused before anything is looked up: the legacy pipeline would drop the table silently.
    if (args.characters) return core::fail_message(std::string(kProcessLegacyCharactersRefusal));
    auto video = absolute_path(args.video);
    if (!video) return core::fail(std::move(video.error()));
    args.video = std::move(*video);
    if (auto ok = make_output_root_absolute(args.output_root); !ok) return ok;
    return run_in_worker_layout(process_legacy_worker_args(args));
}

Status run_name_characters_legacy(WorkDirArgs args) {
    auto work_dir = absolute_path(args.work_dir);
    if (!work_dir) return core::fail(std::move(work_dir.error()));
    return run_in_worker_layout({"name-characters", work_dir->native()});
}

}  // namespace velmora::cli
