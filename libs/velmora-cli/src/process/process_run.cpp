/*
 * Runs one `process` invocation from argument checks to final bookkeeping. run_process resolves
 * the paths, picks the work folder, takes the pipeline lock and then runs the stage sequence
 * inside an exception guard. The stages may leave a billing hold in a variable that run_process
 * owns; the hold is settled or failed once they are over, and the outcome goes to
 * finish_process_run. That order matters because a settlement that fails turns a finished run into
 * a failed one before anything is recorded.
 */
#include "velmora/cli/process/process_run.hpp"

#include <exception>

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/panic_hook.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/contracts/user_characters.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/pipeline_log.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/error_report.hpp"
#include "velmora/runtime/lock.hpp"
#include "velmora/runtime/redact.hpp"
#include "velmora/runtime/run_history.hpp"
#include "velmora/runtime/usage_merge.hpp"

namespace velmora::cli {

namespace {

void warn(std::string_view text) { core::eprint_line("warning: " + std::string(text)); }

// Gives nullopt when the path bytes are not valid UTF-8, so the usage merge receives no video text
// instead of a string that is not proper text.
std::optional<std::string> video_text(const fs::path& video) {
    if (!core::is_valid_utf8(video.native())) return std::nullopt;
    return video.native();
}

// The stage sequence with every escaping exception turned into the run's error.
core::Status run_guarded(ProcessRunContext& ctx, PanicHook& hook) {
    try {
        return run_process_native(ctx);
    } catch (const std::exception& e) {
        // std::current_exception only yields the exception while its handler is active, so the
        // hook has to record it here, before the exception is reduced to a status.
        hook.record(describe_exception(std::current_exception()));
        return core::fail_message(fmt::format("processing engine panicked: {}", e.what()));
    } catch (...) {
        hook.record(describe_exception(std::current_exception()));
        return core::fail_message("unknown panic");
    }
}

// The desktop learns the work folder from the run's output lines; a line break in a path would
// split them.
core::Status refuse_line_breaks(const fs::path& path, std::string_view what) {
    if (path.native().find_first_of("\n\r") == std::string::npos) return {};
    return core::fail_message(fmt::format("{} contains a line feed or carriage return, which the run's output lines "
                                          "cannot carry: {}",
                                          what, core::terminal_text(path_text(path))));
}

}  // namespace

// Checks the file in three steps: readable, valid JSON, then the character contract. The parsed
// data is dropped, since only the path travels on to the annotate stage. Running this before the
// lock and any paid work makes a bad file fail early.
core::Status load_user_characters_option(const fs::path& path) {
    auto text = core::read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::unexpected(core::VelmoraError::json_error(path, parsed.error().message));
    if (auto checked = contracts::read_user_characters(path); !checked)
        return core::fail_message(checked.error().display());
    return {};
}

// Writes the closing records for either outcome and returns the result it was given. A bookkeeping
// step that fails only prints a warning, so it can neither fail a good run nor hide the original
// error of a bad one.
core::Status finish_process_run(const fs::path& work_dir, const fs::path& video, core::Status result) {
    const fs::path history = runtime::default_history_path();
    if (result) {
        if (auto merged = runtime::merge_native_usage(work_dir, video_text(video), "finished"); !merged)
            warn(fmt::format("native usage merge failed: {}", merged.error().display()));
        core::append_pipeline_log_or_warn(work_dir, "process-native finished");
        if (auto recorded = runtime::record_successful_run(work_dir, video, history); !recorded)
            warn(fmt::format("failed to record run history: {}", recorded.error().display()));
        core::print_line(fmt::format("process-native completed: {}", path_text(work_dir)));
        return result;
    }
    const std::string text = result.error().display();
    core::append_pipeline_log_or_warn(work_dir, fmt::format("process-native failed: {}", runtime::redact_secrets(text)));
    const auto artifact = runtime::error_artifact_from_error(result.error(), std::string("process"));
    if (auto written = runtime::write_error_json(work_dir, artifact); !written)
        warn(fmt::format("failed to write error.json: {}", written.error().display()));
    if (auto merged = runtime::merge_native_usage(work_dir, video_text(video), "failed"); !merged)
        warn(fmt::format("native failed-usage merge failed: {}", merged.error().display()));
    if (auto recorded = runtime::record_failed_run(work_dir, video, text, 1, history); !recorded)
        warn(fmt::format("failed to record failed run history: {}", recorded.error().display()));
    return result;
}

Status run_process(ProcessArgs args) {
    std::error_code ec;
    // canonical needs the file to exist, so a missing video stops here. Everything after it,
    // including the lock and the history, sees one path with symlinks resolved.
    const fs::path video = fs::canonical(args.video, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(args.video, ec));
    if (auto ok = refuse_line_breaks(video, "video path"); !ok) return ok;
    // Rewrites args.output_root in place, so the line break check below and the later stages work
    // with the absolute form.
    if (auto ok = make_output_root_absolute(args.output_root); !ok) return ok;
    if (args.output_root)
        if (auto ok = refuse_line_breaks(*args.output_root, "output root"); !ok) return ok;

    // Delivery publishes both the final script and the storyboard, so a flag that leaves out one
    // of their sources is refused before work begins.
    if (args.product_output && (args.skip_layer1 || args.skip_layer2 || args.skip_script || args.skip_csv))
        return core::fail_message("--product-output requires complete script and CSV generation");
    if (args.characters) {
        if (args.skip_layer1) return core::fail_message("--characters 要靠 Layer 1 装盘生效，不能与 --skip-layer1 同用");
        if (auto ok = load_user_characters_option(*args.characters); !ok) return ok;
    }

    std::optional<DeliveryLayout> layout;
    std::optional<fs::path> stage_output_root = args.output_root;
    if (args.product_output) {
        const fs::path root = args.output_root ? *args.output_root : video.parent_path();
        auto planned = plan_delivery_layout(video, root, core::env_text("VELMORA_RUN_ID"));
        if (!planned) return std::unexpected(planned.error());
        layout = std::move(*planned);
        // With a delivery layout the stages write below its run folder, not directly below the
        // output root the user named.
        stage_output_root = layout->run_dir;
    }
    // Evaluated for product runs too, so an error here ends the run even when the layout's work
    // folder is the one used.
    auto plain = config::output_dir_for_video(video, args.output_root);
    if (!plain) return std::unexpected(plain.error());
    const fs::path work_dir = layout ? layout->work_dir : *plain;

    // Taken before the first log line is written. The variable lives until the function returns,
    // so settlement and the closing records also happen while it exists.
    auto lock = runtime::acquire_pipeline_lock(work_dir, video, args.force);
    if (!lock) return std::unexpected(lock.error());

    core::append_pipeline_log_or_warn(work_dir,
                                      fmt::format("process-native started version={} git_sha={}", kEngineVersion, "unknown"));

    // Outlives the hold: a Ctrl-C after the run's end has begun waits for its last line.
    RunHandOver hand_over;
    // Declared before the context so it outlives it: the hold is dropped after the bookkeeping.
    std::optional<GatewayHold> hold;
    core::Status result;
    {
        // The inner scope ends the hook and the context before settlement. The hold outlives them:
        // the stages fill it through the context, and the code below reads it.
        PanicHook hook(work_dir);
        ProcessRunContext ctx{work_dir, hold, video, args, layout, stage_output_root, hand_over};
        result = run_guarded(ctx, hook);
    }

    // Settled, failed and recorded only when no Ctrl-C stopped the run first (a product run took
    // the hand-over already when its publication began).
    hand_over.take(hold);
    if (hold) {
        if (result) {
            auto settled = settle_gateway_hold(*hold);
            hand_over.outcome_known(settled.has_value());
            if (settled) {
                core::print_line(fmt::format("[billing] hold settled: spent={} refunded={}", settled->spent, settled->refunded));
            } else {
                // Replaces the successful result, so finish_process_run writes error.json and a
                // failed history entry although every stage had passed.
                result = core::fail_message(fmt::format("Velmora Gateway settle failed: {}", settled.error().display()));
            }
        } else {
            // The run has already failed here, so trouble in releasing the hold is only a warning
            // and the stage error stays the reported one.
            auto failed = fail_gateway_hold(*hold, runtime::redact_secrets(result.error().display()));
            hand_over.outcome_known(failed.has_value());
            if (!failed)
                warn(fmt::format("Velmora Gateway failure finalization failed; server reaper will recover it: {}",
                                 failed.error().display()));
        }
    }
    return finish_process_run(work_dir, video, std::move(result));
}

}  // namespace velmora::cli
