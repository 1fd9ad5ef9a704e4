/*
 * Turns a command line into an exit status. engine_main copies argv and hands it to run_cli, which
 * parses it into a CliCommand: a subcommand tag plus a variant holding that subcommand's
 * arguments. A gateway-only build may refuse the command at this point; otherwise it goes to the
 * dispatch callable in CliOptions, the role dispatch_command is shaped for, where the tag selects
 * a handler and the arguments are moved into it. Refusals and handler failures come back as the
 * same Status, so both are printed through redaction and mapped to a number by
 * exit_code_for_error. Tag and variant alternative must agree throughout, because the compiler
 * does not check that pairing.
 */
#include "velmora/cli/program/dispatch.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "velmora/cli/program/command_tree.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/runtime/redact.hpp"

namespace velmora::cli {
namespace {

using S = Subcommand;

// Writes the text by its stored length and adds no newline, so the parser's text has to bring its
// own line ending. The flush pushes it out before run_cli returns the code.
void write_exit_text(const CliExit& exit) {
    std::FILE* stream = exit.to_stderr ? stderr : stdout;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
}

// Moves the arguments out of the command, so it can be used once per command. R must be the
// alternative the variant holds at that moment: std::get throws std::bad_variant_access on a
// mismatch, which happens at run time and not at compile time.
template <class R>
R take(CliCommand& command) {
    return std::get<R>(std::move(command.args));
}

}  // namespace

// Decides from the tag alone for most subcommands, and from a flag in the arguments for the few
// that are refused in one mode only. The default branch lets a command through, so a new
// subcommand runs in a gateway-only build unless it is added here. It reads the variant in place,
// which is why run_cli must call it before moving the command away.
bool gateway_only_refuses(const CliCommand& command) {
    switch (command.sub) {
        case S::ProcessLegacy:
        case S::TranscribeLegacy:
        case S::AnnotateLegacy:
        case S::GenerateLegacy:
        case S::ScriptLegacy:
        case S::RefineLegacy:
        case S::EpisodesLegacy:
        case S::NameCharactersLegacy:
        case S::IdentityFusionLegacy:
        case S::BackfillSpeakersLegacy:
        case S::RefineUnresolvedLegacy:
        case S::ApplyUnresolvedReviewLegacy:
        case S::AbTestLayer1Legacy:
        case S::CompareTranscribe:
        case S::CompareTranscribeLegacy:
        case S::Ui:
        case S::UsageAccountLegacy:
        case S::CleanupLegacy: return true;
        case S::Process:
        // Process and ProcessNative share ProcessArgs and are refused just when legacy_layer0 is
        // set; without that flag both run normally.
        case S::ProcessNative: return std::get<ProcessArgs>(command.args).legacy_layer0;
        case S::Usage: return std::get<UsageArgs>(command.args).account;
        default: return false;
    }
}

// Status 2 is tied to the words "pipeline locked" inside a Message error, so rewording that
// message changes the exit status. A CommandFailed error passes its own status on: code 3 gives 3,
// while code 0 or no code falls through to 1. Other errors also give 1.
int exit_code_for_error(const core::VelmoraError& error) {
    if (error.kind == core::ErrorKind::Message && error.text.find("pipeline locked") != std::string::npos) return 2;
    // A failed command that reports status 0 must still end the engine as a failure.
    if (error.kind == core::ErrorKind::CommandFailed && error.code && *error.code != 0) return *error.code;
    return 1;
}

// Takes the error first and the path second, the reverse of from_error_code's order.
core::VelmoraError cli_io_error(std::error_code error, const std::filesystem::path& path) {
    return core::VelmoraError::from_error_code(path, error);
}

// Each case names the argument type that the parser must have stored for that tag; changing one
// side alone compiles and then throws in take. Several tags share a handler, such as Process with
// ProcessNative, Script with ScriptNative and BackfillSpeakers with BackfillNative, so a change to
// one of those handlers affects both spellings.
core::Status dispatch_command(CliCommand command) {
    auto& c = command;
    switch (c.sub) {
        case S::Login: return run_login(take<LoginArgs>(c));
        case S::Register: return run_register(take<RegisterArgs>(c));
        case S::Process: return run_process(take<ProcessArgs>(c));
        case S::ProcessLegacy: return run_process_legacy(take<ProcessArgs>(c));
        case S::ProcessNative: return run_process(take<ProcessArgs>(c));
        case S::Transcribe: return run_transcribe(take<TranscribeArgs>(c));
        case S::TranscribeLegacy: return run_transcribe_legacy(take<TranscribeArgs>(c));
        case S::TranscribeNative: return run_layer0_native(take<TranscribeNativeArgs>(c));
        case S::Annotate: return run_annotate(take<AnnotateArgs>(c));
        // Forwarded commands carry ForwardArgs and name their target by this string, so the
        // literal has to match the name that forward_legacy_command's target expects.
        case S::AnnotateLegacy: return forward_legacy_command("annotate", take<ForwardArgs>(c));
        case S::AnnotateNative: return run_annotate_native(take<AnnotateArgs>(c));
        case S::Generate: return run_generate(take<GenerateArgs>(c));
        case S::GenerateLegacy: return forward_legacy_command("generate", take<ForwardArgs>(c));
        case S::Script: return run_script_native(take<ScriptNativeArgs>(c));
        case S::ScriptLegacy: return forward_legacy_command("script", take<ForwardArgs>(c));
        case S::ScriptNative: return run_script_native(take<ScriptNativeArgs>(c));
        case S::Refine: return run_refine_native(take<RefineNativeArgs>(c));
        case S::RefineLegacy: return forward_legacy_command("refine", take<ForwardArgs>(c));
        case S::RefineNative: return run_refine_native(take<RefineNativeArgs>(c));
        case S::RefineNativeApply: return run_refine_native_apply(take<RefineNativeApplyArgs>(c));
        case S::RosterCarry: return run_roster_carry(take<WorkDirArgs>(c));
        case S::SyncRefinedSpeakers: return run_sync_refined_speakers(take<WorkDirArgs>(c));
        case S::Episodes: return run_episodes(take<EpisodesArgs>(c));
        case S::EpisodesLegacy: return forward_legacy_command("episodes", take<ForwardArgs>(c));
        case S::EpisodesNative: return run_episodes_native(take<EpisodesNativeArgs>(c));
        case S::ConcatEpisodes: return run_concat_episodes(take<ConcatEpisodesArgs>(c));
        case S::NameCharacters: return run_name_characters(take<NameCharactersArgs>(c));
        case S::NameCharactersLegacy: return run_name_characters_legacy(take<WorkDirArgs>(c));
        case S::PersonProbe: return forward_legacy_command("person-probe", take<ForwardArgs>(c));
        case S::IdentityFusion: return run_identity_fusion_cmd(take<IdentityFusionArgs>(c));
        case S::IdentityFusionLegacy: return forward_legacy_command("identity-fusion", take<ForwardArgs>(c));
        case S::SpeakerResolve: return run_speaker_resolve(take<WorkDirArgs>(c));
        case S::SceneState: return run_scene_state(take<WorkDirArgs>(c));
        case S::BackfillSpeakers: return run_backfill_speakers(take<BackfillNativeArgs>(c));
        case S::BackfillSpeakersLegacy: return forward_legacy_command("backfill-speakers", take<ForwardArgs>(c));
        case S::BackfillNative: return run_backfill_speakers(take<BackfillNativeArgs>(c));
        case S::RestoreSpeakers: return run_restore_speakers(take<RestoreSpeakersArgs>(c));
        case S::RefineUnresolved: return run_refine_unresolved(take<RefineUnresolvedArgs>(c));
        case S::RefineUnresolvedLegacy: return forward_legacy_command("refine-unresolved", take<ForwardArgs>(c));
        case S::ApplyUnresolvedReview: return run_apply_unresolved_review(take<ApplyUnresolvedReviewArgs>(c));
        case S::ApplyUnresolvedReviewLegacy:
            return forward_legacy_command("apply-unresolved-review", take<ForwardArgs>(c));
        case S::AbTestLayer1: return run_ab_test_layer1(take<AbTestLayer1Args>(c));
        case S::AbTestLayer1Legacy: return forward_legacy_command("ab-test-layer1", take<ForwardArgs>(c));
        case S::CompareTranscribe: return run_compare_transcribe(take<CompareTranscribeArgs>(c));
        case S::CompareTranscribeLegacy: return forward_legacy_command("compare-transcribe", take<ForwardArgs>(c));
        case S::CompareShots: return run_compare_shots(take<CompareShotsArgs>(c));
        case S::ParityAudit: return run_parity_audit(take<ParityAuditArgs>(c));
        case S::Status: return run_status(take<WorkDirArgs>(c));
        case S::Doctor: return run_doctor(take<DoctorArgs>(c));
        case S::Ui: return run_ui();
        case S::Usage: return run_usage(take<UsageArgs>(c));
        case S::UsageAccountLegacy: return forward_legacy_command("usage", take<ForwardArgs>(c));
        case S::History: return show_run_history(take<HistoryArgs>(c));
        case S::RecordRun: return run_record_run(take<RecordRunArgs>(c));
        case S::EstimateCost: return run_estimate_cost(take<EstimateCostArgs>(c));
        case S::ProbeMedia: return run_probe_media(take<VideoOnlyArgs>(c));
        case S::ExtractAudio: return run_extract_audio(take<ExtractAudioArgs>(c));
        case S::FallbackShots: return run_fallback_shots(take<FallbackShotsArgs>(c));
        case S::DetectShots: return run_detect_shots(take<DetectShotsArgs>(c));
        case S::ExtractKeyframes: return run_extract_keyframes(take<ExtractKeyframesArgs>(c));
        case S::AlignData: return run_align_data(take<AlignDataArgs>(c));
        case S::TranscriptHealth: return run_transcript_health(take<TranscriptHealthArgs>(c));
        case S::BreakdownCsv: return run_breakdown_csv(take<WorkDirArgs>(c));
        case S::Analysis: return run_analysis(take<WorkDirArgs>(c));
        case S::Cleanup: return run_cleanup(take<CleanupArgs>(c));
        case S::CleanupLegacy: return forward_legacy_command("cleanup", take<ForwardArgs>(c));
        case S::CleanupLocks: return run_cleanup_locks(take<CleanupLocksArgs>(c));
        case S::ValidateAnnotations: return run_validate_annotations(take<ValidateAnnotationsArgs>(c));
        case S::ValidateScript: return run_validate_script(take<ValidateScriptArgs>(c));
        case S::ApplyCharacterMap: return run_apply_character_map(take<ApplyCharacterMapArgs>(c));
        case S::Progress: return run_progress(take<WorkDirArgs>(c));
    }
    // Reached only when the tag matches no case above. The switch has no default, which lets a
    // compiler with enum warnings switched on point out a subcommand that was added without a
    // handler.
    return core::fail_message("unknown subcommand");
}

// A parse that yields no command ends here with the text and code the parser chose, bypassing
// redaction and exit_code_for_error. Past that point a successful Status gives 0 and a failed one
// gets its number from exit_code_for_error.
int run_cli(std::span<const std::string> argv, const CliOptions& options) {
    auto command = parse_cli_args(argv);
    if (!command) {
        write_exit_text(command.error());
        return command.error().code;
    }
    core::Status outcome;
    // The refusal is checked before dispatch, so a refused command never reaches a handler. It
    // becomes an ordinary failed Status and shares the error printing below.
    if (options.build.gateway_only_release && gateway_only_refuses(*command)) {
        outcome = core::fail_message(std::string(GATEWAY_ONLY_REJECTION));
    } else {
        // The command is moved from here on and must not be read again in this function.
        outcome = options.dispatch(std::move(*command));
    }
    if (outcome) return 0;
    // Handler errors may quote a request or a .env line: no key or token reaches the terminal.
    core::eprint_line("error: " + runtime::redact_secrets(outcome.error().display()));
    return exit_code_for_error(outcome.error());
}

// A failed interrupt watch produces a warning and the command still runs.
int engine_main(int argc, char** argv) {
    if (auto watch = core::start_interrupt_watch(); !watch)
        core::eprint_line("warning: " + watch.error().display());
    // The copy keeps argv[0], so parse_cli_args receives the program name as its first element.
    const std::vector<std::string> args(argv, argv + argc);
    return run_cli(args);
}

}  // namespace velmora::cli
