// `doctor`, `status` and `cleanup-locks`: look at an installation and at run folders without
// running the pipeline.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/commands/diagnostics.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/core/build_config.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/gateway.hpp"

namespace velmora::cli {

using core::fail_message;
using core::print_line;

namespace {

// The error_code overload does not throw, so a path that cannot be examined reads as missing, and
// so does a folder of that name.
const char* file_state(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? "ok" : "missing";
}

const char* variable_state(const char* name) { return core::env_text(name) ? "ok" : "missing"; }

std::string tool_text(std::string_view name) { return core::path_or_missing(config::find_tool(name)); }

// The live line of `doctor`; fails with the text it printed.
core::Status live_api_check(const core::BuildConfig& build) {
    // The reason is both printed and returned, so the report shows it in place and the command
    // still fails.
    const std::string provider = core::env_string_or("PELLIX_LAYER1_PROVIDER", "gemini");
    auto client = llm::llm_client_for_provider(provider, build);
    if (!client) {
        const std::string why = client.error().display();
        print_line("  live API check: failed: " + why);
        return fail_message(why);
    }
    // Only a gateway client is contacted, by asking for its credits. For other providers, success
    // here means just that a client could be built from the settings; no request is sent.
    if (!client->is_gateway()) {
        print_line(fmt::format("  live API check: configured ({})", llm::provider_name(client->provider())));
        return {};
    }
    auto credits = llm::fetch_user_credits(*client);
    if (!credits) {
        const std::string why = "Velmora Gateway preflight failed: " + credits.error().display();
        print_line("  live API check: failed: " + why);
        return fail_message(why);
    }
    print_line(fmt::format("  live API check: ok (gateway credits={}, held={}, pending_holds={})", credits->credits,
                           credits->held_credits, credits->pending_holds));
    return {};
}

// Pads the first three columns to 10, 28 and 8; the last is left unpadded to avoid trailing
// blanks. The header goes through the same function, which keeps it lined up with the rows.
std::string status_row(std::string_view layer, std::string_view file, std::string_view state, std::string_view size) {
    return pad_right(layer, 10) + " " + pad_right(file, 28) + " " + pad_right(state, 8) + " " + std::string(size);
}

// Negative times are shown as 0.0, and so is NaN, since it fails the comparison.
std::string elapsed_text(double minutes) { return core::format_fixed(minutes > 0 ? minutes : 0.0, 1); }

}  // namespace

// One absent prompt is enough to leave the "ok" path. What is reported then depends on the kind of
// installation: a plain "missing", or "skipped" where the prompts folder is not there at all.
std::string prompt_resources_state(const config::ProjectLayout& layout) {
    bool all = true;
    for (const auto name : kPromptResources) {
        std::error_code ec;
        if (!fs::is_regular_file(layout.resource_root / name, ec)) {
            all = false;
            break;
        }
    }
    if (all) return "ok";
    std::error_code ec;
    // With the checkout manifest present the prompts are expected on disk, so the gateway-managed
    // answer is ruled out before the folder is looked at.
    if (fs::is_regular_file(layout.root / std::string(config::kCheckoutManifest), ec)) return "missing";
    ec.clear();
    (void)fs::status(layout.resource_root / "prompts", ec);
    // The status call sets ec when the folder does not exist, which gives the skipped answer. A
    // folder that exists but lacks a file falls through to "missing".
    if (ec) return "skipped (gateway-managed)";
    return "missing";
}

// Returns the header line followed by a line for each row, in the order of status.rows. Files show
// their size and folders their item count; a file of 1536 bytes reads "1.5 KB".
std::vector<std::string> output_status_table(const runtime::OutputStatus& status) {
    std::vector<std::string> lines{status_row("Layer", "File", "Status", "Size/Count")};
    for (const auto& row : status.rows) {
        switch (row.state.kind) {
            case runtime::ArtifactKind::Missing: lines.push_back(status_row(row.layer, row.label, "x", "-")); break;
            case runtime::ArtifactKind::File:
                lines.push_back(status_row(row.layer, row.label, "ok",
                                           core::format_fixed(static_cast<double>(row.state.size) / 1024.0, 1) + " KB"));
                break;
            case runtime::ArtifactKind::Folder:
                lines.push_back(status_row(row.layer, row.label, "ok", fmt::format("{} items", row.state.count)));
                break;
        }
    }
    return lines;
}

// Shared by cleanup and cleanup-locks; the caller supplies the folder text, relative or full, and
// an optional prefix. The video name comes from the lock, so it goes through terminal_text before
// it reaches the terminal.
std::string orphan_lock_line(std::string_view prefix, std::string_view folder, const runtime::OrphanLock& lock) {
    return fmt::format("  {}{} pid={} elapsed={}m video={}", prefix, folder, lock.pid, elapsed_text(lock.age_minutes),
                       core::terminal_text(lock.video));
}

// Missing files, tools and variables are only reported and do not make the command fail. It fails
// when the layout cannot be found, the environment cannot be loaded or a requested live check
// fails.
Status run_doctor(DoctorArgs args) {
    const core::BuildConfig build = core::default_build_config();
    auto layout = config::discover_project_layout();
    if (!layout) return std::unexpected(layout.error());
    // Loaded before the report starts, because the variable lines and the live check read the
    // environment.
    if (auto loaded = load_engine_env(layout->python_root); !loaded) return loaded;

    print_line("Velmora native doctor");
    print_line("  engine_root: " + path_text(layout->root));
    print_line("  python_root: " + path_text(layout->python_root));
    print_line("  resource_root: " + path_text(layout->resource_root));
    print_line(fmt::format("  gateway_only_release: {}", build.gateway_only_release ? "yes" : "no"));
    print_line(fmt::format("  pellix.py: {}", file_state(layout->python_root / "pellix.py")));
    print_line(fmt::format("  worker_manifest: {}", file_state(layout->root / "python" / "worker_manifest.json")));
    print_line(fmt::format("  worker_wrapper: {}",
                           file_state(layout->root / "python" / "velmora_py" / "pellix_worker.py")));
    print_line("  prompt_resources: " + prompt_resources_state(*layout));
    print_line(fmt::format("  speaker_profiles: {}",
                           file_state(layout->resource_root / "speaker_profiles" / "default.json")));
    print_line("  uv: " + tool_text("uv"));
    print_line(fmt::format("  python3/python: {} / {}", tool_text("python3"), tool_text("python")));
    print_line("  ffmpeg: " + tool_text("ffmpeg"));
    print_line("  ffprobe: " + tool_text("ffprobe"));
    // Presence only: neither value is ever printed.
    print_line(fmt::format("  VELMORA_PROXY_URL: {}", variable_state("VELMORA_PROXY_URL")));
    print_line(fmt::format("  VELMORA_USER_TOKEN: {}", variable_state("VELMORA_USER_TOKEN")));
    // The check is opt-in, and no_check_api wins when both flags are given.
    if (!args.check_api || args.no_check_api) {
        print_line("  live API check: skipped");
        return {};
    }
    return live_api_check(build);
}

// Collecting the status has no error path here, so the command succeeds even when the table shows
// missing outputs.
Status run_status(WorkDirArgs args) {
    const auto status = runtime::collect_output_status(args.work_dir);
    print_line("Output status: " + path_text(args.work_dir));
    for (const auto& line : output_status_table(status)) print_line(line);
    return {};
}

// Takes the opposite of apply as the scan's dry-run switch, as cleanup does. After a deletion it
// lists the removed locks; otherwise it lists the candidates.
Status run_cleanup_locks(CleanupLocksArgs args) {
    auto scan = runtime::scan_pipeline_locks(args.root, !args.apply);
    if (!scan) return std::unexpected(scan.error());
    if (args.apply) {
        print_line(fmt::format("orphan pipeline locks deleted: {}", scan->removed.size()));
        // Only the locks this run removed: one a new run took over meanwhile was left alone.
        for (const auto& lock : scan->orphans) {
            // The removed list holds work folders only, so each orphan is looked up there by
            // folder to get the pid, age and video for its line.
            if (std::find(scan->removed.begin(), scan->removed.end(), lock.work_dir) == scan->removed.end()) continue;
            print_line(orphan_lock_line("deleted: ", path_text(lock.work_dir), lock));
        }
        return {};
    }
    print_line(fmt::format("orphan pipeline locks found: {} (dry-run)", scan->orphans.size()));
    // The hint is left out when there is nothing to delete.
    if (!scan->orphans.empty()) print_line("rerun with --apply to delete them");
    for (const auto& lock : scan->orphans) print_line(orphan_lock_line("candidate: ", path_text(lock.work_dir), lock));
    return {};
}

}  // namespace velmora::cli
