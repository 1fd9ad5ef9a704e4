// The stages of one `process` run in their fixed order: which end the run, which only warn.
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/process/process_run.hpp"
#include "velmora/cli/process/product_delivery.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/stages/backfill.hpp"
#include "velmora/cli/stages/character_naming.hpp"
#include "velmora/cli/stages/episodes.hpp"
#include "velmora/cli/stages/layer0.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/build_config.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/pipeline_log.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/gateway.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/pipeline/identity_fusion/identity_fusion.hpp"
#include "velmora/pipeline/roster_carry/roster_carry.hpp"
#include "velmora/pipeline/roster_carry/script_rewrite.hpp"
#include "velmora/pipeline/speaker_sync/speaker_sync.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"
#include "velmora/pybridge/manifest.hpp"
#include "velmora/pybridge/worker_run.hpp"

namespace velmora::cli {

namespace {

using core::print_line;

void warn(std::string_view text) { core::eprint_line("warning: " + std::string(text)); }

// After a Ctrl-C that stopped the run no further stage starts: the interrupt ends the process.
void next_stage() { core::interrupt_gate(); }

void warn_continues(std::string_view what, const core::VelmoraError& error) {
    warn(fmt::format("native {} failed but process-native continues: {}", what, error.display()));
}

// Changes only A to Z, independent of the locale, and leaves the bytes of multi-byte characters as
// they are.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string llm_text(const llm::LlmError& e) { return e.display(); }

// A development build can make the sequence throw, so the crash guard can be tested end to end.
void test_panic_point() {
    // Outside a development build the variable is never read, so it cannot disturb a normal run.
    if (!core::default_build_config().dev_build) return;
    const auto what = core::env_text("VELMORA_TEST_PANIC_STAGE");
    if (!what || what->empty()) return;
    // An int is not a std::exception, so this reaches the catch-all branch of run_guarded. Any
    // other text is thrown as a runtime_error and reaches the first branch.
    if (*what == "unknown") throw 42;
    throw std::runtime_error(*what);
}

// Arranges billing before costly work starts. It ends in one of three ways: no billing because
// there is no user token or the provider is not the gateway, a claimed existing job, or a newly
// acquired hold. The hold is stored in the context so that run_process can settle or fail it
// later.
core::Status gateway_preflight(ProcessRunContext& ctx) {
    const ProcessArgs& args = ctx.args;
    if (!has_user_token()) {
        // A confirmed credit amount means the caller counts on gateway billing, so going on
        // unbilled would break that agreement. The same rule is applied below when the provider
        // turns out not to be the gateway.
        if (args.expected_hold_credits) return core::fail_message("confirmed hold credits require Velmora Gateway billing");
        return {};
    }
    const std::string provider = core::env_string_or("PELLIX_LAYER1_PROVIDER", "gemini");
    auto client = llm::llm_client_for_provider(provider);
    if (!client) return core::fail_message(fmt::format("Velmora Gateway init failed: {}", llm_text(client.error())));
    if (!client->is_gateway()) {
        if (args.expected_hold_credits)
            return core::fail_message("confirmed hold credits require the Velmora Gateway provider");
        return {};
    }
    // Claiming needs all three ids. If one is absent the code goes on to acquire a new hold. A
    // claimed job skips the probe, since its hold already exists.
    if (args.gateway_job_id && args.gateway_hold_id && args.gateway_job_claim_id) {
        auto claimed = claim_gateway_job(*client, *args.gateway_job_id, *args.gateway_hold_id,
                                         *args.gateway_job_claim_id, args.expected_hold_credits);
        if (!claimed) return core::fail_message(fmt::format("Velmora Gateway claimed job failed: {}", llm_text(claimed.error())));
        print_line(fmt::format("[billing] claimed job active: job_id={} hold_id={}", claimed->job_id, claimed->hold_id));
        ctx.gateway_hold = std::move(*claimed);
        return {};
    }
    auto tools = resolve_media_tools(std::nullopt, std::nullopt);
    if (!tools) return std::unexpected(tools.error());
    // A negative or non-finite setting takes the default, as every other probe does.
    const auto limit = media::timeout_from_env("PELLIX_FFPROBE_TIMEOUT", 30.0);
    // The new hold is requested for the video's duration, so the file has to be probed before the
    // request can be made.
    auto probe = media::probe_media_json(tools->ffprobe, ctx.video, limit);
    if (!probe) return std::unexpected(probe.error());
    const double duration = media::probe_duration_from_json(*probe);
    // Refuses NaN, infinity, zero and negative values, since none of them is a length a hold could
    // be based on.
    if (!std::isfinite(duration) || duration <= 0) return core::fail_message("ffprobe 未返回有效视频时长，无法创建积分冻结单");
    std::string run_id;
    // Trimming only decides whether the id counts as blank; the id itself is passed on unchanged.
    // A blank id, or a run without a delivery layout, gets a new UUID.
    if (ctx.delivery_layout && !core::trim_unicode(ctx.delivery_layout->run_id).empty()) run_id = ctx.delivery_layout->run_id;
    else run_id = new_uuid();
    auto hold = acquire_gateway_hold(*client, run_id, duration, args.expected_hold_credits);
    if (!hold) return core::fail_message(fmt::format("Velmora Gateway hold failed: {}", llm_text(hold.error())));
    // The call can succeed and still carry no hold. The context then stays without one, and
    // run_process has nothing to settle at the end.
    if (*hold) {
        print_line(fmt::format("[billing] hold active: run_id={} available_before_hold={}", (*hold)->local_run_id,
                               (*hold)->available_before_hold));
        ctx.gateway_hold = std::move(**hold);
    }
    return {};
}

// Checks that the configured provider can be used. Credits are fetched only for the gateway, and
// only when no hold id is present in the environment; in the other cases creating the client is
// the whole test.
core::Status account_check() {
    const std::string provider = core::env_string_or("PELLIX_LAYER1_PROVIDER", "gemini");
    auto client = llm::llm_client_for_provider(provider);
    if (!client) return core::fail_message(llm_text(client.error()));
    if (!client->is_gateway()) {
        print_line(fmt::format("[preflight] LLM provider configured: {}", llm::provider_name(client->provider())));
        return {};
    }
    // Only the presence of a nonblank id is tested here. It is not compared with the hold in the
    // run context.
    if (core::env_nonblank("VELMORA_CREDIT_HOLD_ID")) {
        print_line("[preflight] Velmora Gateway hold active");
        return {};
    }
    auto credits = llm::fetch_user_credits(*client);
    if (!credits) return core::fail_message(fmt::format("Velmora Gateway preflight failed: {}", llm_text(credits.error())));
    print_line(fmt::format("[preflight] Velmora Gateway account reachable: available={} held={} pending_holds={}",
                           credits->credits, credits->held_credits, credits->pending_holds));
    return {};
}

// Drops the caches of annotation, script chunks and backfill so that those stages compute afresh.
// Other content of the work folder stays, and the first removal that fails ends the run.
core::Status remove_fresh_caches(const fs::path& work_dir) {
    for (const char* name : {"annotate_cache", "script_chunk_cache", "backfill_cache"}) {
        const fs::path cache = work_dir / name;
        std::error_code ec;
        // symlink_status looks at the link itself, so a cache entry that is a dangling symlink is
        // still found and removed.
        if (!fs::exists(fs::symlink_status(cache, ec))) continue;
        if (auto removed = remove_path_if_exists(cache); !removed) return removed;
        print_line(fmt::format("fresh cache removed: {}", path_text(cache)));
    }
    return {};
}

// Runs the optional worker probe. If the worker layout cannot be found the run ends, while a
// worker that starts and then fails only causes a warning.
core::Status person_probe(const fs::path& work_dir) {
    const std::string mode = core::env_string_or("PELLIX_PERSON_REID_PROBE", "auto");
    if (core::env_flag_off("PELLIX_PERSON_REID_PROBE", "auto")) return {};
    // Automatic mode runs the probe only if the Python entry file is present. Any other value that
    // is not an off value skips this test and goes straight to the worker.
    if (ascii_lower(mode) == "auto") {
        auto layout = config::discover_project_layout();
        std::error_code ec;
        if (!layout || !fs::is_regular_file(layout->python_root / "pellix.py", ec)) {
            print_line("[person-probe] skipped: slim runtime does not include legacy probe entry");
            return {};
        }
    }
    auto workers = pybridge::discover_worker_layout();
    if (!workers) return std::unexpected(workers.error());
    if (auto ran = pybridge::run_worker(*workers, {"person-probe", work_dir.native()}); !ran)
        warn(fmt::format("{} failed but process-native continues: {}", "person-probe", ran.error().display()));
    return {};
}

// Returns nothing on purpose of its contract: every failure becomes a warning, and annotation
// follows whether or not a character table was made.
void character_naming(const fs::path& work_dir) {
    if (core::env_flag_off("PELLIX_CHARACTER_NAMING", "auto")) return;
    NameCharactersArgs naming;
    naming.work_dir = work_dir;
    naming.max_candidates = core::env_usize_or("PELLIX_CHARACTER_NAMING_MAX_CANDIDATES", 30);
    naming.images_per_candidate = core::env_usize_or("PELLIX_CHARACTER_NAMING_IMAGES_PER_CANDIDATE", 1);
    naming.transcript_chars = core::env_usize_or("PELLIX_CHARACTER_NAMING_TRANSCRIPT_CHARS", 3000);
    naming.candidate_batch_size = core::env_usize_or("PELLIX_CHARACTER_NAMING_BATCH_SIZE", 8);
    // The result has two layers: an error is warned about, an empty optional means there was no
    // visual probe to work from, and a path names the finished table.
    auto table = run_character_naming(naming);
    if (!table) warn_continues("name-characters", table.error());
    else if (!*table) print_line("character naming skipped: no visual probe");
    else print_line(fmt::format("character table: {}", path_text(**table)));
}

// Optional stage that cannot end the run. It needs the characters.json file in structured_data and
// quietly does nothing without it.
void identity_fusion(const fs::path& work_dir) {
    if (core::env_flag_off("PELLIX_IDENTITY_FUSION", "report")) return;
    std::error_code ec;
    if (!fs::exists(work_dir / "structured_data" / "characters.json", ec)) return;
    // Only the exact lower-case word turns apply on. Any other value that is not off, including
    // the default, passes false for apply.
    const bool apply = core::env_string_or("PELLIX_IDENTITY_FUSION", "report") == "apply";
    auto report = pipeline::run_identity_fusion(work_dir, pipeline::IdentityFusionOptions{std::nullopt, apply});
    if (!report) warn_continues("identity-fusion", report.error());
    else print_line(fmt::format("identity fusion report: {}", path_text(*report)));
}

}  // namespace

// Saves the old value before overwriting it. previous_ is initialised from name_, so name_ has to
// be declared ahead of previous_ in the class, as members are initialised in declaration order.
EnvVarGuard::EnvVarGuard(std::string name, const std::string& value)
    : name_(std::move(name)), previous_(core::env_raw(*name_)) {
    core::env_set(*name_, value);
}

// exchange empties the source's name. A plain move would leave that optional engaged, and the
// moved-from guard would then change the variable when destroyed.
EnvVarGuard::EnvVarGuard(EnvVarGuard&& other) noexcept
    : name_(std::exchange(other.name_, std::nullopt)), previous_(std::move(other.previous_)) {}

// Restores the earlier value, or unsets the variable if it had not existed. An empty guard,
// default-made or moved from, does nothing.
EnvVarGuard::~EnvVarGuard() {
    if (!name_) return;
    if (previous_) core::env_set(*name_, *previous_);
    else core::env_unset(*name_);
}

// Exposes the video path through the environment only when an openai client can be made and the
// feature is enabled for it; otherwise the guard is empty. The caller must keep the result in a
// variable, because the old value comes back as soon as the guard is destroyed.
EnvVarGuard enable_whole_episode_video_env(const fs::path& video) {
    auto client = llm::llm_client_for_provider("openai");
    if (!client || !llm::whole_episode_speaker_enabled(*client)) return {};
    return EnvVarGuard("VELMORA_WHOLE_EPISODE_VIDEO", video.native());
}

// The marker file alone decides; its content is not read.
bool has_whole_episode_speaker_applied(const fs::path& work_dir) {
    std::error_code ec;
    return fs::is_regular_file(work_dir / "whole_episode_speaker_applied.json", ec);
}

// A token made only of blanks counts as absent, which sends the run down the path without billing.
bool has_user_token() { return core::env_nonblank("VELMORA_USER_TOKEN").has_value(); }

// Runs the stages in order. Setup, preflight, cache removal, Layer 0, annotation, generation and
// delivery return their error and end the run. Naming, fusion, speaker resolution, scene state,
// backfill, refinement, speaker sync and roster carry only warn, so later stages must cope with
// their results being absent.
core::Status run_process_native(ProcessRunContext& ctx) {
    const ProcessArgs& args = ctx.args;
    const fs::path& work_dir = ctx.work_dir;
    print_line(fmt::format("process-native work_dir: {}", path_text(work_dir)));
    test_panic_point();

    auto layout = config::discover_project_layout();
    if (!layout) return std::unexpected(layout.error());
    // Comes ahead of the preflight, which reads its token and provider settings from the
    // environment.
    if (auto env = load_engine_env(layout->root); !env) return env;

    // Without Layer 1 the function returns right after Layer 0, so neither a hold nor a reachable
    // account is needed. The legacy Layer 0 path still takes the hold but leaves out the account
    // check.
    if (!args.skip_layer1) {
        if (auto ok = gateway_preflight(ctx); !ok) return ok;
        if (!args.legacy_layer0)
            if (auto ok = account_check(); !ok) return ok;
    }
    next_stage();
    // Placed after the preflight, so a run refused for billing reasons keeps its caches.
    if (args.fresh)
        if (auto ok = remove_fresh_caches(work_dir); !ok) return ok;
    if (args.native_layer0 && !args.legacy_layer0) print_line("--native-layer0 accepted; split Layer 0 is already the default");

    next_stage();
    if (args.legacy_layer0) {
        TranscribeArgs legacy{ctx.video, ctx.output_root};
        if (auto ok = run_transcribe_legacy(legacy); !ok) return ok;
    } else {
        TranscribeNativeArgs layer0;
        layer0.video = ctx.video;
        layer0.output_root = ctx.output_root;
        if (auto ok = run_layer0_native(layer0); !ok) return ok;
    }
    // Reports success after Layer 0 alone. run_process refuses this flag together with product
    // output, so no promised delivery is lost by returning here.
    if (args.skip_layer1) {
        print_line("skip Layer 1");
        return {};
    }

    next_stage();
    if (auto ok = person_probe(work_dir); !ok) return ok;
    next_stage();
    character_naming(work_dir);
    next_stage();
    identity_fusion(work_dir);

    next_stage();
    // The optional user character file enters the pipeline at this point, which is why run_process
    // refuses it when Layer 1 is skipped.
    if (auto ok = run_annotate_native(AnnotateArgs{work_dir, args.characters}); !ok) return ok;

    next_stage();
    {
        // The block limits the variable to speaker resolution. The guard restores the environment
        // at the closing brace, before scene state starts.
        EnvVarGuard whole_episode = enable_whole_episode_video_env(ctx.video);
        if (auto resolved = run_speaker_resolve(WorkDirArgs{work_dir}); !resolved)
            warn(fmt::format("speaker resolution failed: {}", resolved.error().display()));
    }
    next_stage();
    if (auto state = run_scene_state(WorkDirArgs{work_dir}); !state)
        warn(fmt::format("scene state failed: {}", state.error().display()));

    next_stage();
    if (args.skip_backfill) {
        print_line("skip Layer 1.6 backfill");
    } else {
        BackfillNativeArgs backfill;
        backfill.work_dir = work_dir;
        if (auto ok = run_layer1_6_backfill(backfill); !ok) warn_continues("backfill", ok.error());
    }
    // The skip returns success before generation and also leaves out refinement, sync, roster
    // carry and the episodes stage.
    if (args.skip_layer2) {
        print_line("skip Layer 2");
        return {};
    }

    GenerateArgs generate;
    generate.work_dir = work_dir;
    generate.skip_script = args.skip_script;
    generate.skip_analysis = args.skip_analysis;
    generate.skip_csv = args.skip_csv;
    generate.native_script = true;
    generate.legacy = false;
    next_stage();
    // Generation failure ends the run, because all later stages work on what it wrote.
    if (auto ok = run_generate(generate); !ok) return ok;

    std::optional<std::string> pre_layer3;
    // Takes the script after generation and before refinement changes it. deliver_product writes
    // this copy back if the refined dialogue no longer matches the annotations. Runs without
    // delivery never need it.
    if (ctx.delivery_layout) {
        const fs::path script = ctx.delivery_layout->work_dir / (ctx.delivery_layout->video_stem + "+拉片.md");
        auto text = core::read_text_file(script);
        if (!text) return std::unexpected(text.error());
        pre_layer3 = std::move(*text);
    }

    next_stage();
    if (args.skip_refine) {
        print_line("skip Layer 3 refine");
    } else if (auto ok = run_refine_native(RefineNativeArgs{work_dir, std::nullopt, std::nullopt}); !ok) {
        // A failed refinement is not fatal; the following stages go on with the files as they
        // stand.
        warn_continues("refine", ok.error());
    }

    next_stage();
    if (core::env_flag_off("PELLIX_SPEAKER_SYNC", "on")) {
        print_line("skip speaker sync");
    } else if (auto synced = pipeline::sync_refined_speakers(work_dir); !synced) {
        warn_continues("speaker sync", synced.error());
    } else {
        const std::string line = fmt::format("[speaker-sync/native] {}", synced->report.summary_line());
        print_line(line);
        core::append_pipeline_log_or_warn(work_dir, line);
    }

    // Stays empty when roster carry is off or fails. Delivery uses it to decide whether the saved
    // script needs the same changes.
    std::optional<pipeline::AliasPlan> roster_plan;
    next_stage();
    if (core::env_flag_off("PELLIX_ROSTER_CARRY", "on")) {
        print_line("skip roster carry");
    } else if (auto carried = pipeline::apply_roster_carry(work_dir); !carried) {
        warn_continues("roster carry", carried.error());
    } else {
        const std::string line = fmt::format("[roster-carry/native] {}", carried->report.summary_line());
        print_line(line);
        core::append_pipeline_log_or_warn(work_dir, line);
        // Kept beyond this stage because the script copy saved earlier has not seen these changes.
        roster_plan = std::move(carried->plan);
    }

    next_stage();
    if (args.skip_episodes) print_line("skip episodes");
    else run_episodes_stage(work_dir, args.episode_count);

    // Runs without a delivery layout are complete here; what they produced stays in the work
    // folder.
    if (!ctx.delivery_layout) return {};

    next_stage();
    // The optional is filled whenever a delivery layout exists, and the return above has handled
    // the other case.
    std::string script = std::move(*pre_layer3);
    // The saved copy predates roster carry. Without this step, a rejected refinement would put
    // back a script that lacks the roster changes made to the other files.
    if (roster_plan) script = pipeline::carry_roster_into_script_text(script, *roster_plan).text;
    print_line("[export/native] product delivery started");
    // The callback takes the hand-over just before publication begins, so an interrupt cannot stop
    // the run between publishing and settling. If delivery fails earlier, run_process takes it
    // after the stages instead.
    auto delivered = deliver_product(*ctx.delivery_layout, script, [&] { ctx.hand_over.take(ctx.gateway_hold); });
    if (!delivered) return std::unexpected(delivered.error());
    // deliver_product has reapplied the locks before publishing. This further pass runs only when
    // the marker file exists, and an error in it makes the whole run fail.
    if (has_whole_episode_speaker_applied(ctx.delivery_layout->work_dir))
        if (auto locks = pipeline::reapply_whole_episode_locks(ctx.delivery_layout->work_dir); !locks)
            return std::unexpected(locks.error());
    print_line(fmt::format("product delivery: {}", path_text(ctx.delivery_layout->delivery_dir)));
    print_line(fmt::format("  {}", path_text(delivered->final_script)));
    print_line(fmt::format("  {}", path_text(delivered->storyboard)));
    return {};
}

}  // namespace velmora::cli
