/*
 * Gives the dispatcher one calling shape for the subcommands: a record from args.hpp goes in, and
 * a core::Status carries success or the error back. Several handlers share a record type, so
 * changing a field of WorkDirArgs or ProcessArgs touches every command that takes it. Only run_ui
 * needs no record.
 */
#pragma once
// The subcommand handlers the dispatcher calls. Each takes its record by value, prints its own
// progress and results, and returns success or the error the dispatcher reports.
#include <string_view>

#include "velmora/cli/program/args.hpp"
#include "velmora/core/error.hpp"

namespace velmora::cli {

using core::Status;

// A password from VELMORA_TEST_PASSWORD is trimmed but a typed one is not, so " a " signs in as
// "a" from the environment and as " a " from the prompt.
Status run_login(LoginArgs args);
Status run_register(RegisterArgs args);
Status run_process(ProcessArgs args);
// Takes the same record as run_process, but --characters is refused here because the Python worker
// would drop it.
Status run_process_legacy(ProcessArgs args);
Status run_transcribe(TranscribeArgs args);
Status run_transcribe_legacy(TranscribeArgs args);
Status run_layer0_native(TranscribeNativeArgs args);
Status run_annotate(AnnotateArgs args);
Status run_annotate_native(AnnotateArgs args);
Status run_generate(GenerateArgs args);
Status run_script_native(ScriptNativeArgs args);
Status run_refine_native(RefineNativeArgs args);
Status run_refine_native_apply(RefineNativeApplyArgs args);
Status run_roster_carry(WorkDirArgs args);
Status run_sync_refined_speakers(WorkDirArgs args);
Status run_episodes(EpisodesArgs args);
Status run_episodes_native(EpisodesNativeArgs args);
Status run_concat_episodes(ConcatEpisodesArgs args);
Status run_name_characters(NameCharactersArgs args);
Status run_name_characters_legacy(WorkDirArgs args);
Status run_identity_fusion_cmd(IdentityFusionArgs args);
Status run_speaker_resolve(WorkDirArgs args);
Status run_scene_state(WorkDirArgs args);
Status run_backfill_speakers(BackfillNativeArgs args);
Status run_restore_speakers(RestoreSpeakersArgs args);
Status run_refine_unresolved(RefineUnresolvedArgs args);
Status run_apply_unresolved_review(ApplyUnresolvedReviewArgs args);
Status run_ab_test_layer1(AbTestLayer1Args args);
Status run_compare_transcribe(CompareTranscribeArgs args);
// Compares cuts, not shots: shots ending at 4, 9 and 12 s give the boundaries 4 and 9, and a
// single shot gives none.
Status run_compare_shots(CompareShotsArgs args);
Status run_parity_audit(ParityAuditArgs args);
Status run_status(WorkDirArgs args);
Status run_doctor(DoctorArgs args);
Status run_ui();
Status run_usage(UsageArgs args);
Status show_run_history(HistoryArgs args);
// Without an explicit code, the status "failed" is stored as 1 and "Failed" as 0, since the match
// is exact; a given code wins over both.
Status run_record_run(RecordRunArgs args);
Status run_estimate_cost(EstimateCostArgs args);
Status run_probe_media(VideoOnlyArgs args);
Status run_extract_audio(ExtractAudioArgs args);
Status run_fallback_shots(FallbackShotsArgs args);
Status run_detect_shots(DetectShotsArgs args);
Status run_extract_keyframes(ExtractKeyframesArgs args);
Status run_align_data(AlignDataArgs args);
Status run_transcript_health(TranscriptHealthArgs args);
Status run_breakdown_csv(WorkDirArgs args);
Status run_analysis(WorkDirArgs args);
Status run_cleanup(CleanupArgs args);
Status run_cleanup_locks(CleanupLocksArgs args);
Status run_validate_annotations(ValidateAnnotationsArgs args);
Status run_validate_script(ValidateScriptArgs args);
Status run_apply_character_map(ApplyCharacterMapArgs args);
Status run_progress(WorkDirArgs args);
// Runs the retained Python entry `name` with the forwarded words.
Status forward_legacy_command(std::string_view name, ForwardArgs args);

}  // namespace velmora::cli
