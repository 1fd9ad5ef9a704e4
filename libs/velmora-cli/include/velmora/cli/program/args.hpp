/*
 * Gives a parsed command line a typed form that can be copied and compared. A CliCommand pairs a
 * Subcommand with one alternative of CommandArgs, and code that runs a command picks by the first
 * and then reads the matching record from the second. There are fewer records than subcommands, so
 * the record's type alone does not tell which command was given. Options without a default are
 * mostly std::optional, which keeps "not given" apart from zero or an empty text; switches are
 * plain bools that start false, except check_api.
 */
#pragma once
// The engine's subcommands and the argument record each one parses into. Field names are the
// argument identifiers; the command tree (command_tree.cpp) registers them in declaration order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::cli {

namespace fs = std::filesystem;

struct LoginArgs {
    // Both fields are optional, so a reader can tell an option left out from one given as an empty
    // text. RegisterArgs has plain strings and cannot make that distinction.
    std::optional<std::string> email;
    std::optional<std::string> token;
    bool operator==(const LoginArgs&) const = default;
};

struct RegisterArgs {
    std::string email;
    std::string invite_code;
    bool operator==(const RegisterArgs&) const = default;
};

// ProcessRunContext keeps a reference to this record, not a copy, so the parsed command has to
// outlive the run it started.
struct ProcessArgs {
    fs::path video;
    bool skip_layer1 = false;
    bool skip_layer2 = false;
    bool skip_script = false;
    bool skip_analysis = false;
    bool skip_csv = false;
    bool skip_refine = false;
    bool skip_backfill = false;
    bool skip_episodes = false;
    std::optional<std::uint32_t> episode_count;
    std::optional<fs::path> output_root;
    std::optional<fs::path> characters;
    bool product_output = false;
    // Credit amount to hold the server to: check_confirmed_hold_credits takes such an optional
    // value and returns a message when the two disagree.
    std::optional<std::int64_t> expected_hold_credits;
    // Claiming a job through claim_gateway_job takes a job id, a hold id and a claim id as plain
    // strings. These three options are independent here, so the type itself also allows an
    // incomplete set.
    std::optional<std::string> gateway_job_id;
    std::optional<std::string> gateway_hold_id;
    std::optional<std::string> gateway_job_claim_id;
    bool force = false;
    bool fresh = false;
    // Two separate switches and not one choice: the record can represent neither or both being
    // set.
    bool native_layer0 = false;
    bool legacy_layer0 = false;
    bool operator==(const ProcessArgs&) const = default;
};

struct TranscribeArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    bool operator==(const TranscribeArgs&) const = default;
};

struct TranscribeNativeArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    std::optional<fs::path> ffmpeg;
    std::optional<fs::path> ffprobe;
    // An absent number differs from an explicit 0, so a reader has to test for presence and not
    // for a non-zero value.
    std::optional<double> duration_seconds;
    std::optional<double> scene_threshold;
    bool skip_keyframes = false;
    std::optional<std::uint32_t> max_width;
    bool operator==(const TranscribeNativeArgs&) const = default;
};

struct AnnotateArgs {
    fs::path work_dir;
    std::optional<fs::path> characters;
    bool operator==(const AnnotateArgs&) const = default;
};

// Words handed on unchanged to a retained Python entry (raw bytes, not necessarily UTF-8).
struct ForwardArgs {
    // Order and repeats are kept. An empty vector means no words at all, while a vector with one
    // empty string is one empty word.
    std::vector<std::string> args;
    bool operator==(const ForwardArgs&) const = default;
};

struct GenerateArgs {
    fs::path work_dir;
    bool skip_script = false;
    bool skip_analysis = false;
    bool skip_csv = false;
    bool native_script = false;
    bool legacy = false;
    bool operator==(const GenerateArgs&) const = default;
};

struct ScriptNativeArgs {
    fs::path work_dir;
    std::optional<std::uint32_t> episode;
    std::optional<fs::path> output;
    std::optional<std::uint64_t> shots_per_chunk;
    std::optional<std::uint64_t> dialogues_per_chunk;
    bool operator==(const ScriptNativeArgs&) const = default;
};

struct RefineNativeArgs {
    fs::path work_dir;
    std::optional<fs::path> script;
    std::optional<fs::path> output;
    bool operator==(const RefineNativeArgs&) const = default;
};

struct RefineNativeApplyArgs {
    fs::path work_dir;
    std::optional<fs::path> script;
    // The one path besides work_dir that is not optional; without a presence test, an unset value
    // shows only as an empty path.
    fs::path corrections;
    std::optional<fs::path> output;
    bool operator==(const RefineNativeApplyArgs&) const = default;
};

struct WorkDirArgs {
    fs::path work_dir;
    bool operator==(const WorkDirArgs&) const = default;
};

struct EpisodesArgs {
    fs::path work_dir;
    std::optional<fs::path> offsets;
    std::optional<fs::path> script;
    bool dry_run = false;
    // The underscore is needed because auto is a reserved word in C++.
    bool auto_ = false;  // `--auto`; the identifier is "auto"
    std::optional<std::uint32_t> episode_count;
    bool operator==(const EpisodesArgs&) const = default;
};

struct EpisodesNativeArgs {
    fs::path work_dir;
    std::optional<fs::path> offsets;
    std::optional<fs::path> script;
    bool dry_run = false;
    bool operator==(const EpisodesNativeArgs&) const = default;
};

struct ConcatEpisodesArgs {
    fs::path episodes_dir;
    std::optional<fs::path> output;
    bool operator==(const ConcatEpisodesArgs&) const = default;
};

struct NameCharactersArgs {
    fs::path work_dir;
    std::optional<fs::path> out_path;
    // With the defaults, 30 candidates in batches of 8 make four batches (8, 8, 8 and 6), and one
    // image each makes 30 images. Raising one of these numbers multiplies with the others, so
    // weigh them together.
    std::uint64_t max_candidates = 30;
    std::uint64_t images_per_candidate = 1;
    std::uint64_t transcript_chars = 3000;
    std::uint64_t candidate_batch_size = 8;
    bool operator==(const NameCharactersArgs&) const = default;
};

struct IdentityFusionArgs {
    fs::path work_dir;
    std::optional<fs::path> out_path;
    // Opt-in, while BackfillNativeArgs and RefineUnresolvedArgs carry the opposite switch,
    // no_apply. A false therefore means opposite things in these records, which matters when code
    // is copied from one command to another.
    bool apply = false;
    bool operator==(const IdentityFusionArgs&) const = default;
};

struct BackfillNativeArgs {
    fs::path work_dir;
    bool dry_run = false;
    std::optional<std::string> scenes;
    bool no_apply = false;
    bool operator==(const BackfillNativeArgs&) const = default;
};

struct RestoreSpeakersArgs {
    fs::path work_dir;
    std::optional<fs::path> backup;
    bool operator==(const RestoreSpeakersArgs&) const = default;
};

struct RefineUnresolvedArgs {
    fs::path work_dir;
    bool dry_run = false;
    bool no_apply = false;
    // The same 0.6 is written again in ApplyUnresolvedReviewArgs. The two defaults are
    // independent, so changing one leaves the other command at its old threshold.
    double min_confidence = 0.6;
    bool operator==(const RefineUnresolvedArgs&) const = default;
};

struct ApplyUnresolvedReviewArgs {
    fs::path work_dir;
    double min_confidence = 0.6;
    bool operator==(const ApplyUnresolvedReviewArgs&) const = default;
};

struct AbTestLayer1Args {
    fs::path work_dir;
    // One text with commas between the model names, not a list; the default names two models.
    // Splitting it is left to the code that reads the record.
    std::string models = "gpt-4o-mini,gpt-5-mini";
    std::uint64_t batches = 10;
    std::optional<double> budget_cny;
    std::optional<std::string> run_id;
    bool operator==(const AbTestLayer1Args&) const = default;
};

struct CompareTranscribeArgs {
    fs::path work_dir;
    std::uint64_t chunks = 2;
    std::string provider = "gemini";
    std::optional<std::string> model;
    std::optional<std::string> run_id;
    std::optional<fs::path> output_json;
    std::optional<fs::path> output_md;
    bool mock = false;
    bool operator==(const CompareTranscribeArgs&) const = default;
};

struct CompareShotsArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    std::optional<double> duration_seconds;
    std::optional<double> threshold;
    // Largest gap in seconds, not in frames. For example, cuts at 12.0 and 12.5 are 0.5 apart and
    // lie within the default, while 12.0 and 13.0 do not.
    double tolerance_seconds = 0.75;
    std::optional<fs::path> ffmpeg;
    std::optional<fs::path> ffprobe;
    std::optional<fs::path> report;
    bool operator==(const CompareShotsArgs&) const = default;
};

// Source of the ParityOptions fields of the same names, with the two output paths added. The order
// of the fields differs between the two structs, so copy them by name. Both folders have the same
// type, and swapping them still compiles but reverses the audit: candidate problems fail it, while
// reference problems only mark the reference unusable.
struct ParityAuditArgs {
    fs::path native_work_dir;
    fs::path python_work_dir;
    std::optional<fs::path> out;
    std::optional<fs::path> markdown;
    std::optional<double> recall_min;
    bool strict_counts = false;
    bool operator==(const ParityAuditArgs&) const = default;
};

struct DoctorArgs {
    bool check_api = true;  // on whether given or not; only --no-check-api skips the check
    // The switch to test: check_api stays true beside it, so reading that field alone would miss
    // the opt-out.
    bool no_check_api = false;
    bool operator==(const DoctorArgs&) const = default;
};

struct UsageArgs {
    std::optional<fs::path> work_dir;
    bool account = false;
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> end_time;
    std::vector<std::string> project_ids;
    bool operator==(const UsageArgs&) const = default;
};

struct HistoryArgs {
    std::optional<fs::path> runs_file;
    std::uint64_t limit = 20;
    bool operator==(const HistoryArgs&) const = default;
};

struct RecordRunArgs {
    fs::path work_dir;
    std::optional<fs::path> video;
    // Starts as "success" and is not linked to returncode or error. Setting either of those leaves
    // it unchanged, so a failed run has to state its status as well.
    std::string status = "success";
    // Optional because 0 is a real exit code and must stay distinct from no code being given.
    std::optional<std::int32_t> returncode;
    std::optional<std::string> error;
    std::optional<fs::path> runs_file;
    bool operator==(const RecordRunArgs&) const = default;
};

struct EstimateCostArgs {
    fs::path video;
    std::string backend = "openai";
    bool operator==(const EstimateCostArgs&) const = default;
};

struct VideoOnlyArgs {
    fs::path video;
    bool operator==(const VideoOnlyArgs&) const = default;
};

struct ExtractAudioArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    bool operator==(const ExtractAudioArgs&) const = default;
};

struct FallbackShotsArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    std::optional<double> duration_seconds;
    std::optional<double> window_seconds;
    bool operator==(const FallbackShotsArgs&) const = default;
};

struct DetectShotsArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    std::optional<double> duration_seconds;
    std::optional<double> threshold;
    std::optional<fs::path> ffmpeg;
    bool operator==(const DetectShotsArgs&) const = default;
};

struct ExtractKeyframesArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    std::optional<fs::path> shots;
    std::optional<fs::path> ffmpeg;
    std::optional<std::uint32_t> max_width;
    bool operator==(const ExtractKeyframesArgs&) const = default;
};

struct AlignDataArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    std::optional<fs::path> shots;
    std::optional<fs::path> sentences;
    bool operator==(const AlignDataArgs&) const = default;
};

struct TranscriptHealthArgs {
    fs::path video;
    std::optional<fs::path> output_root;
    std::optional<fs::path> sentences;
    bool operator==(const TranscriptHealthArgs&) const = default;
};

struct CleanupArgs {
    // Relative, so it means the current directory of the process at the time the path is used, not
    // at the time of parsing.
    fs::path root = ".";
    bool apply = false;
    bool caches = false;
    bool all_caches = false;
    std::uint64_t max_age_days = 30;
    bool operator==(const CleanupArgs&) const = default;
};

struct CleanupLocksArgs {
    fs::path root = ".";
    bool apply = false;
    bool operator==(const CleanupLocksArgs&) const = default;
};

struct ValidateAnnotationsArgs {
    fs::path work_dir;
    std::optional<fs::path> input;
    std::optional<fs::path> output;
    bool operator==(const ValidateAnnotationsArgs&) const = default;
};

struct ValidateScriptArgs {
    fs::path work_dir;
    std::optional<fs::path> script;
    std::optional<double> recall_min;
    bool operator==(const ValidateScriptArgs&) const = default;
};

struct ApplyCharacterMapArgs {
    fs::path work_dir;
    std::optional<fs::path> character_map;
    bool dry_run = false;
    bool no_backup = false;
    bool operator==(const ApplyCharacterMapArgs&) const = default;
};

// The 71 subcommands in registration (and help) order.
enum class Subcommand : int {
    // Without initialisers the values run from 0 (Login) to 70 (Progress). Inserting a name in the
    // middle shifts each later value, so the numbers are not fit for storing.
    Login, Register, Process, ProcessLegacy, ProcessNative, Transcribe, TranscribeLegacy,
    TranscribeNative, Annotate, AnnotateLegacy, AnnotateNative, Generate, GenerateLegacy, Script,
    ScriptLegacy, ScriptNative, Refine, RefineLegacy, RefineNative, RefineNativeApply, RosterCarry,
    SyncRefinedSpeakers, Episodes, EpisodesLegacy, EpisodesNative, ConcatEpisodes, NameCharacters,
    NameCharactersLegacy, PersonProbe, IdentityFusion, IdentityFusionLegacy, SpeakerResolve,
    SceneState, BackfillSpeakers, BackfillSpeakersLegacy, BackfillNative, RestoreSpeakers,
    RefineUnresolved, RefineUnresolvedLegacy, ApplyUnresolvedReview, ApplyUnresolvedReviewLegacy,
    AbTestLayer1, AbTestLayer1Legacy, CompareTranscribe, CompareTranscribeLegacy, CompareShots,
    ParityAudit, Status, Doctor, Ui, Usage, UsageAccountLegacy, History, RecordRun, EstimateCost,
    ProbeMedia, ExtractAudio, FallbackShots, DetectShots, ExtractKeyframes, AlignData,
    TranscriptHealth, BreakdownCsv, Analysis, Cleanup, CleanupLegacy, CleanupLocks,
    ValidateAnnotations, ValidateScript, ApplyCharacterMap, Progress,
};

// Written by hand and not derived from the enum, so it has to change with it. A loop from 0 to 70
// covers the subcommands; a count left too small would drop the last ones.
inline constexpr int kSubcommandCount = 71;

// The subcommand's name on the command line ("process-native", ...).
std::string_view subcommand_name(Subcommand sub);
// The reverse of subcommand_name. The optional result leaves room for a text that names no
// subcommand, so test it before use.
std::optional<Subcommand> subcommand_by_name(std::string_view name);

// `ui` has no record (std::monostate).
using CommandArgs =
    std::variant<std::monostate, LoginArgs, RegisterArgs, ProcessArgs, TranscribeArgs, TranscribeNativeArgs,
                 AnnotateArgs, ForwardArgs, GenerateArgs, ScriptNativeArgs, RefineNativeArgs,
                 RefineNativeApplyArgs, WorkDirArgs, EpisodesArgs, EpisodesNativeArgs, ConcatEpisodesArgs,
                 NameCharactersArgs, IdentityFusionArgs, BackfillNativeArgs, RestoreSpeakersArgs,
                 RefineUnresolvedArgs, ApplyUnresolvedReviewArgs, AbTestLayer1Args, CompareTranscribeArgs,
                 CompareShotsArgs, ParityAuditArgs, DoctorArgs, UsageArgs, HistoryArgs, RecordRunArgs,
                 EstimateCostArgs, VideoOnlyArgs, ExtractAudioArgs, FallbackShotsArgs, DetectShotsArgs,
                 ExtractKeyframesArgs, AlignDataArgs, TranscriptHealthArgs, CleanupArgs, CleanupLocksArgs,
                 ValidateAnnotationsArgs, ValidateScriptArgs, ApplyCharacterMapArgs>;

// A parsed command line: which subcommand, and its record.
struct CliCommand {
    // Has no default of its own: CliCommand{} gives the value 0, which is Login, together with
    // std::monostate. Set both fields together.
    Subcommand sub;
    // The type does not check that the record fits sub; std::get with the wrong type throws
    // std::bad_variant_access. Equality compares the alternative first, so EpisodesNativeArgs
    // never equals EpisodesArgs, even with the same paths. Paths compare by their spelling, so "a"
    // and "./a" differ.
    CommandArgs args;
    bool operator==(const CliCommand&) const = default;
};

}  // namespace velmora::cli
