/*
 * Turns a command line into a typed command and describes the available subcommands to the parser.
 * A table ties a subcommand to its name, its record type and two functions: one builds the
 * argument specification, the other fills the record from parsed matches. Both run the same
 * describe overload through a Binder, which adds an ArgSpec and a matching setter in one step.
 * parse_cli_args drives the sequence: get the tree, parse argv against it, find the chosen row by
 * name and convert the matches. Tree and table are built on first use and then shared; bad input
 * comes back as a std::expected error.
 */
#include "velmora/cli/program/command_tree.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>

#include "velmora/core/number.hpp"

namespace velmora::cli {
namespace {

// Shared by the process and annotate descriptions, so the characters option reads the same in
// both.
constexpr std::string_view kCharactersHelp = "开跑前提供人物表（JSON，格式见 docs/characters.md）";

// Tells Binder whether a field may stay unset: a std::optional member makes the argument not
// required, and its absence is stored as nullopt.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Gives the type to parse for a field: both double and std::optional<double> yield double, so
// optional and plain members share one conversion path.
template <class T>
struct unwrap_optional {
    using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
    using type = T;
};

// The value type a record field declares.
template <class T>
constexpr ValueType value_type_of() {
    // bool and vectors of strings have no branch here because Binder::add deals with them before
    // asking. The final static_assert depends on T, so it fires only when a record really uses an
    // unsupported type, turning a forgotten mapping into a build error.
    if constexpr (std::is_same_v<T, fs::path>) return ValueType::Path;
    else if constexpr (std::is_same_v<T, std::string>) return ValueType::Text;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return ValueType::U32;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return ValueType::U64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return ValueType::I32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return ValueType::I64;
    else if constexpr (std::is_same_v<T, double>) return ValueType::F64;
    else static_assert(sizeof(T) == 0, "unsupported record field type");
}

// Converts one argument text to the field's type, with nullopt meaning the text does not fit. A
// type added to value_type_of needs a working branch here too, since the setters call this for the
// same field.
template <class T>
std::optional<T> convert_text(const std::string& text) {
    if constexpr (std::is_same_v<T, fs::path>) {
        return fs::path(text);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text;
    } else if constexpr (std::is_same_v<T, bool>) {
        // Flags reach the setters as text as well, so just these two exact spellings count; "1" or
        // "True" gives nullopt.
        if (text == "true") return true;
        if (text == "false") return false;
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, double>) {
        return core::parse_f64_strict(text);
    } else {
        std::string_view digits = text;
        // std::from_chars does not accept a leading plus sign, so it is dropped first: "+12" is
        // parsed as "12".
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        T value{};
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Both checks are needed. The error code catches empty text and overflow, such as
        // "4294967296" for a 32-bit unsigned field, while the end pointer catches trailing
        // characters: "12x" parses as 12 but stops before the x.
        if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
        return value;
    }
}

// Ends the process when a value is present but cannot be converted. Such a value means that the
// registered argument and the record field disagree, which is a programming error, so it is not
// returned to the caller as a usage error. Being noreturn, it lets the setter dereference its
// result straight after the check.
[[noreturn]] void definition_mismatch(const std::string& id) {
    std::fprintf(stderr, "Mismatch between definition and access of `%s`\n", id.c_str());
    std::abort();
}

// Derives the default long option from the field id, so "skip_layer1" becomes "skip-layer1". The
// id itself keeps its underscores, because lookups in Matches and requires_ids use that form.
std::string long_name_for(std::string id) {
    for (auto& c : id)
        if (c == '_') c = '-';
    return id;
}

// Derives the default placeholder: "output_root" becomes "OUTPUT_ROOT". Just ASCII a to z change;
// digits and underscores stay as they are.
std::string value_name_for(std::string id) {
    for (auto& c : id)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return id;
}

// Chained adjustments of the argument just registered.
class ArgRef {
public:
    // Keeps an index instead of a pointer to the ArgSpec, because adding more arguments can
    // reallocate spec.args. The CommandSpec must outlive this object.
    ArgRef(CommandSpec& spec, std::size_t index) : spec_(spec), index_(index) {}
    // Replaces the derived option name but leaves the id alone, so the setter, which looks values
    // up by id, still finds them.
    ArgRef& long_name(std::string name) { return set([&](ArgSpec& a) { a.long_name = std::move(name); }); }
    ArgRef& short_name(char c) { return set([&](ArgSpec& a) { a.short_name = c; }); }
    ArgRef& value_name(std::string name) { return set([&](ArgSpec& a) { a.value_name = std::move(name); }); }
    ArgRef& help(std::string_view text) { return set([&](ArgSpec& a) { a.help = std::string(text); }); }
    // Giving a default also lifts the required mark that Binder::add puts on a non-optional field.
    // The text is just recorded in the ArgSpec: the setters never read it, so it has to reach them
    // through Matches, and it must convert to the field's type or definition_mismatch aborts.
    ArgRef& default_text(std::string text) {
        return set([&](ArgSpec& a) {
            a.default_text = std::move(text);
            a.required = false;
        });
    }
    // Takes ids as registered with the Binder, with underscores, not the long option names.
    ArgRef& requires_ids(std::vector<std::string> ids) {
        return set([&](ArgSpec& a) { a.requires_ids = std::move(ids); });
    }

private:
    // Looks the argument up afresh on each call and returns this object, which is what makes the
    // adjustments chainable. The returned reference to a temporary ArgRef is good until the end of
    // the full expression, enough for a chain in one statement.
    template <class F>
    ArgRef& set(F&& f) {
        f(spec_.args[index_]);
        return *this;
    }
    CommandSpec& spec_;
    std::size_t index_;
};

// Registers a record's fields as arguments and reads them back: one description serves both,
// so the parser's types and the record's types always agree.
template <class R>
class Binder {
public:
    // Holds a reference, so the spec has to live as long as the Binder is used to register
    // arguments.
    explicit Binder(CommandSpec& spec) : spec_(spec) {}

    template <class M>
    ArgRef positional(std::string id, M R::*member) {
        return add(std::move(id), member, true);
    }
    template <class M>
    ArgRef option(std::string id, M R::*member) {
        return add(std::move(id), member, false);
    }

    // Starts from a value-initialised record and runs the setters in registration order. The first
    // error ends the loop, so with two missing required fields the one registered earlier is
    // reported, and the partly filled record is dropped.
    std::expected<R, std::string> convert(const Matches& matches) const {
        R record{};
        for (const auto& setter : setters_)
            if (auto err = setter(record, matches)) return std::unexpected(*err);
        return record;
    }

private:
    using Setter = std::function<std::optional<std::string>(R&, const Matches&)>;

    // Derives the argument's kind, value type and required mark from the member's type, then
    // stores the setter that will fill that member. Changing a field from T to std::optional<T>
    // therefore also changes its command-line rule, with no edit to its describe line.
    template <class M>
    ArgRef add(std::string id, M R::*member, bool positional) {
        ArgSpec a;
        // The id is copied rather than moved because the derived names and the setter below still
        // need it.
        a.id = id;
        a.value_name = value_name_for(id);
        if (!positional) a.long_name = long_name_for(id);
        if constexpr (std::is_same_v<M, std::vector<std::string>>) {
            // A list given by position collects trailing arguments and is declared as paths; a
            // list given by option appends on repetition and is declared as text. The field holds
            // plain strings in both cases.
            a.kind = positional ? ArgKind::Trailing : ArgKind::Append;
            a.type = positional ? ValueType::Path : ValueType::Text;
            // The setter captures the id and member pointer by value, since both parameters are
            // gone by the time convert runs it.
            setters_.push_back([id, member](R& r, const Matches& m) -> std::optional<std::string> {
                const auto* vals = m.values(id);
                // Absence is not an error for a list: a null result becomes an empty vector.
                r.*member = vals ? *vals : std::vector<std::string>{};
                return std::nullopt;
            });
        } else if constexpr (std::is_same_v<M, bool>) {
            // A flag uses the scalar setter with a non-optional bool, so Matches must hold "true"
            // or "false" for it even when the switch was not typed; otherwise the setter reports a
            // missing argument.
            a.kind = ArgKind::Flag;
            setters_.push_back(scalar_setter<M>(id, member));
        } else {
            using V = typename unwrap_optional<M>::type;
            a.kind = positional ? ArgKind::Positional : ArgKind::Option;
            a.type = value_type_of<V>();
            // For example, a double field is required and a std::optional<double> field is not. A
            // later default_text call can still clear the mark.
            a.required = !is_optional<M>::value;
            setters_.push_back(scalar_setter<M>(id, member));
        }
        spec_.args.push_back(std::move(a));
        // The new argument is the last element, so its index is size() - 1; it stays correct as
        // more are appended.
        return ArgRef(spec_, spec_.args.size() - 1);
    }

    // Builds the setter for a single-valued field. It separates two failures: a missing value is
    // returned as a message for the user, while a value that will not convert aborts.
    template <class M>
    static Setter scalar_setter(std::string id, M R::*member) {
        return [id, member](R& r, const Matches& m) -> std::optional<std::string> {
            using V = typename unwrap_optional<M>::type;
            const auto* vals = m.values(id);
            // A null pointer and an empty list both count as absent.
            if (!vals || vals->empty()) {
                if constexpr (is_optional<M>::value) {
                    r.*member = std::nullopt;
                    return std::nullopt;
                } else {
                    return "the following required argument was not provided: " + id;
                }
            }
            // Just the first value is read; further values under the same id would be ignored.
            auto value = convert_text<V>(vals->front());
            if (!value) definition_mismatch(id);
            r.*member = std::move(*value);
            return std::nullopt;
        };
    }

    CommandSpec& spec_;
    // Filled by add in step with spec.args, one setter per argument. The setters hold ids and
    // member pointers, not references into the spec.
    std::vector<Setter> setters_;
};

// ---- The records' arguments, fields in declaration order. ----

void describe(Binder<std::monostate>&) {}

void describe(Binder<LoginArgs>& b) {
    b.option("email", &LoginArgs::email);
    b.option("token", &LoginArgs::token);
}

void describe(Binder<RegisterArgs>& b) {
    b.option("email", &RegisterArgs::email);
    b.option("invite_code", &RegisterArgs::invite_code);
}

// Shared by process, process-legacy and process-native, so an option added here appears on all
// three.
void describe(Binder<ProcessArgs>& b) {
    using A = ProcessArgs;
    b.positional("video", &A::video);
    b.option("skip_layer1", &A::skip_layer1);
    b.option("skip_layer2", &A::skip_layer2);
    b.option("skip_script", &A::skip_script);
    b.option("skip_analysis", &A::skip_analysis);
    b.option("skip_csv", &A::skip_csv);
    b.option("skip_refine", &A::skip_refine);
    b.option("skip_backfill", &A::skip_backfill);
    b.option("skip_episodes", &A::skip_episodes);
    // The long name here stays the derived "episode-count"; the episodes command registers the
    // same id but renames it.
    b.option("episode_count", &A::episode_count).short_name('n');
    b.option("output_root", &A::output_root);
    // Without value_name the placeholder would be the derived "CHARACTERS".
    b.option("characters", &A::characters).value_name("path").help(kCharactersHelp);
    b.option("product_output", &A::product_output);
    b.option("expected_hold_credits", &A::expected_hold_credits);
    // Together these three rules form an all-or-nothing group. Giving just gateway_hold_id calls
    // for gateway_job_id, which in turn calls for both gateway_hold_id and gateway_job_claim_id.
    b.option("gateway_job_id", &A::gateway_job_id).requires_ids({"gateway_hold_id", "gateway_job_claim_id"});
    b.option("gateway_hold_id", &A::gateway_hold_id).requires_ids({"gateway_job_id"});
    b.option("gateway_job_claim_id", &A::gateway_job_claim_id).requires_ids({"gateway_job_id"});
    b.option("force", &A::force);
    b.option("fresh", &A::fresh);
    b.option("native_layer0", &A::native_layer0);
    b.option("legacy_layer0", &A::legacy_layer0);
}

void describe(Binder<TranscribeArgs>& b) {
    b.positional("video", &TranscribeArgs::video);
    b.option("output_root", &TranscribeArgs::output_root);
}

void describe(Binder<TranscribeNativeArgs>& b) {
    using A = TranscribeNativeArgs;
    b.positional("video", &A::video);
    b.option("output_root", &A::output_root);
    b.option("ffmpeg", &A::ffmpeg);
    b.option("ffprobe", &A::ffprobe);
    b.option("duration_seconds", &A::duration_seconds);
    b.option("scene_threshold", &A::scene_threshold);
    b.option("skip_keyframes", &A::skip_keyframes);
    b.option("max_width", &A::max_width);
}

void describe(Binder<AnnotateArgs>& b) {
    b.positional("work_dir", &AnnotateArgs::work_dir);
    b.option("characters", &AnnotateArgs::characters).value_name("path").help(kCharactersHelp);
}

void describe(Binder<ForwardArgs>& b) { b.positional("args", &ForwardArgs::args); }

void describe(Binder<GenerateArgs>& b) {
    using A = GenerateArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("skip_script", &A::skip_script);
    b.option("skip_analysis", &A::skip_analysis);
    b.option("skip_csv", &A::skip_csv);
    b.option("native_script", &A::native_script);
    b.option("legacy", &A::legacy);
}

void describe(Binder<ScriptNativeArgs>& b) {
    using A = ScriptNativeArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("episode", &A::episode);
    b.option("output", &A::output);
    b.option("shots_per_chunk", &A::shots_per_chunk);
    b.option("dialogues_per_chunk", &A::dialogues_per_chunk);
}

void describe(Binder<RefineNativeArgs>& b) {
    b.positional("work_dir", &RefineNativeArgs::work_dir);
    b.option("script", &RefineNativeArgs::script);
    b.option("output", &RefineNativeArgs::output);
}

void describe(Binder<RefineNativeApplyArgs>& b) {
    using A = RefineNativeApplyArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("script", &A::script);
    b.option("corrections", &A::corrections);
    b.option("output", &A::output);
}

void describe(Binder<WorkDirArgs>& b) { b.positional("work_dir", &WorkDirArgs::work_dir); }

void describe(Binder<EpisodesArgs>& b) {
    using A = EpisodesArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("offsets", &A::offsets);
    b.option("script", &A::script);
    b.option("dry_run", &A::dry_run);
    // auto is a C++ keyword, so the member carries a trailing underscore; the id does not, which
    // keeps the option name "auto".
    b.option("auto", &A::auto_);
    // The option is "episodes" rather than the derived "episode-count", while Matches still files
    // it under episode_count.
    b.option("episode_count", &A::episode_count).short_name('n').long_name("episodes");
}

void describe(Binder<EpisodesNativeArgs>& b) {
    using A = EpisodesNativeArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("offsets", &A::offsets);
    b.option("script", &A::script);
    b.option("dry_run", &A::dry_run);
}

void describe(Binder<ConcatEpisodesArgs>& b) {
    b.positional("episodes_dir", &ConcatEpisodesArgs::episodes_dir);
    // Typed as "out", but looked up and reported in errors as "output".
    b.option("output", &ConcatEpisodesArgs::output).long_name("out");
}

void describe(Binder<NameCharactersArgs>& b) {
    using A = NameCharactersArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("out_path", &A::out_path).long_name("out");
    // Defaults are written as text because they go through the same conversion as typed values;
    // "30" has to parse as the member's type.
    b.option("max_candidates", &A::max_candidates).default_text("30");
    b.option("images_per_candidate", &A::images_per_candidate).default_text("1");
    b.option("transcript_chars", &A::transcript_chars).default_text("3000");
    b.option("candidate_batch_size", &A::candidate_batch_size).default_text("8");
}

void describe(Binder<IdentityFusionArgs>& b) {
    b.positional("work_dir", &IdentityFusionArgs::work_dir);
    b.option("out_path", &IdentityFusionArgs::out_path).long_name("out");
    b.option("apply", &IdentityFusionArgs::apply);
}

void describe(Binder<BackfillNativeArgs>& b) {
    using A = BackfillNativeArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("dry_run", &A::dry_run);
    b.option("scenes", &A::scenes);
    b.option("no_apply", &A::no_apply);
}

void describe(Binder<RestoreSpeakersArgs>& b) {
    b.positional("work_dir", &RestoreSpeakersArgs::work_dir);
    b.option("backup", &RestoreSpeakersArgs::backup);
}

void describe(Binder<RefineUnresolvedArgs>& b) {
    using A = RefineUnresolvedArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("dry_run", &A::dry_run);
    b.option("no_apply", &A::no_apply);
    // The same threshold text is repeated for apply-unresolved-review below. Nothing links the
    // two, so changing one leaves the other as it was.
    b.option("min_confidence", &A::min_confidence).default_text("0.6");
}

void describe(Binder<ApplyUnresolvedReviewArgs>& b) {
    b.positional("work_dir", &ApplyUnresolvedReviewArgs::work_dir);
    b.option("min_confidence", &ApplyUnresolvedReviewArgs::min_confidence).default_text("0.6");
}

void describe(Binder<AbTestLayer1Args>& b) {
    using A = AbTestLayer1Args;
    b.positional("work_dir", &A::work_dir);
    // The default is a single text containing a comma; the setters do no splitting.
    b.option("models", &A::models).default_text("gpt-4o-mini,gpt-5-mini");
    b.option("batches", &A::batches).default_text("10");
    b.option("budget_cny", &A::budget_cny);
    b.option("run_id", &A::run_id);
}

void describe(Binder<CompareTranscribeArgs>& b) {
    using A = CompareTranscribeArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("chunks", &A::chunks).default_text("2");
    b.option("provider", &A::provider).default_text("gemini");
    b.option("model", &A::model);
    b.option("run_id", &A::run_id);
    b.option("output_json", &A::output_json);
    b.option("output_md", &A::output_md);
    b.option("mock", &A::mock);
}

void describe(Binder<CompareShotsArgs>& b) {
    using A = CompareShotsArgs;
    b.positional("video", &A::video);
    b.option("output_root", &A::output_root);
    b.option("duration_seconds", &A::duration_seconds);
    b.option("threshold", &A::threshold);
    b.option("tolerance_seconds", &A::tolerance_seconds).default_text("0.75");
    b.option("ffmpeg", &A::ffmpeg);
    b.option("ffprobe", &A::ffprobe);
    b.option("report", &A::report);
}

void describe(Binder<ParityAuditArgs>& b) {
    using A = ParityAuditArgs;
    // Positionals are appended to spec.args in call order, so swapping these two lines would swap
    // their places in the specification.
    b.positional("native_work_dir", &A::native_work_dir);
    b.positional("python_work_dir", &A::python_work_dir);
    b.option("out", &A::out);
    b.option("markdown", &A::markdown);
    b.option("recall_min", &A::recall_min);
    b.option("strict_counts", &A::strict_counts);
}

void describe(Binder<DoctorArgs>& b) {
    b.option("check_api", &DoctorArgs::check_api).default_text("true");
    b.option("no_check_api", &DoctorArgs::no_check_api);
}

void describe(Binder<UsageArgs>& b) {
    using A = UsageArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("account", &A::account);
    b.option("start_time", &A::start_time);
    b.option("end_time", &A::end_time);
    // Singular in the option name, though the id, and so the lookup key, remains project_ids.
    b.option("project_ids", &A::project_ids).long_name("project-id");
}

void describe(Binder<HistoryArgs>& b) {
    b.option("runs_file", &HistoryArgs::runs_file);
    b.option("limit", &HistoryArgs::limit).default_text("20");
}

void describe(Binder<RecordRunArgs>& b) {
    using A = RecordRunArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("video", &A::video);
    b.option("status", &A::status).default_text("success");
    b.option("returncode", &A::returncode);
    b.option("error", &A::error);
    b.option("runs_file", &A::runs_file);
}

void describe(Binder<EstimateCostArgs>& b) {
    b.positional("video", &EstimateCostArgs::video);
    b.option("backend", &EstimateCostArgs::backend).default_text("openai");
}

void describe(Binder<VideoOnlyArgs>& b) { b.positional("video", &VideoOnlyArgs::video); }

void describe(Binder<ExtractAudioArgs>& b) {
    b.positional("video", &ExtractAudioArgs::video);
    b.option("output_root", &ExtractAudioArgs::output_root);
}

void describe(Binder<FallbackShotsArgs>& b) {
    using A = FallbackShotsArgs;
    b.positional("video", &A::video);
    b.option("output_root", &A::output_root);
    b.option("duration_seconds", &A::duration_seconds);
    b.option("window_seconds", &A::window_seconds);
}

void describe(Binder<DetectShotsArgs>& b) {
    using A = DetectShotsArgs;
    b.positional("video", &A::video);
    b.option("output_root", &A::output_root);
    b.option("duration_seconds", &A::duration_seconds);
    b.option("threshold", &A::threshold);
    b.option("ffmpeg", &A::ffmpeg);
}

void describe(Binder<ExtractKeyframesArgs>& b) {
    using A = ExtractKeyframesArgs;
    b.positional("video", &A::video);
    b.option("output_root", &A::output_root);
    b.option("shots", &A::shots);
    b.option("ffmpeg", &A::ffmpeg);
    b.option("max_width", &A::max_width);
}

void describe(Binder<AlignDataArgs>& b) {
    using A = AlignDataArgs;
    b.positional("video", &A::video);
    b.option("output_root", &A::output_root);
    b.option("shots", &A::shots);
    b.option("sentences", &A::sentences);
}

void describe(Binder<TranscriptHealthArgs>& b) {
    using A = TranscriptHealthArgs;
    b.positional("video", &A::video);
    b.option("output_root", &A::output_root);
    b.option("sentences", &A::sentences);
}

void describe(Binder<CleanupArgs>& b) {
    using A = CleanupArgs;
    b.option("root", &A::root).default_text(".");
    b.option("apply", &A::apply);
    b.option("caches", &A::caches);
    b.option("all_caches", &A::all_caches);
    b.option("max_age_days", &A::max_age_days).default_text("30");
}

void describe(Binder<CleanupLocksArgs>& b) {
    b.option("root", &CleanupLocksArgs::root).default_text(".");
    b.option("apply", &CleanupLocksArgs::apply);
}

void describe(Binder<ValidateAnnotationsArgs>& b) {
    using A = ValidateAnnotationsArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("input", &A::input);
    b.option("output", &A::output);
}

void describe(Binder<ValidateScriptArgs>& b) {
    using A = ValidateScriptArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("script", &A::script);
    b.option("recall_min", &A::recall_min);
}

void describe(Binder<ApplyCharacterMapArgs>& b) {
    using A = ApplyCharacterMapArgs;
    b.positional("work_dir", &A::work_dir);
    b.option("character_map", &A::character_map);
    b.option("dry_run", &A::dry_run);
    b.option("no_backup", &A::no_backup);
}

// ---- The subcommand table. ----

struct Entry {
    Subcommand sub;
    std::string_view name;
    std::string_view group;
    CommandSpec (*build)(const Entry&);
    std::expected<CommandArgs, std::string> (*convert)(const Entry&, const Matches&);
};

// Produces the parser's view of a subcommand. The Binder writes through its reference into
// spec.args; the setters it collects along the way are discarded with it.
template <class R>
CommandSpec build_spec(const Entry& e) {
    CommandSpec spec{std::string(e.name), std::string(e.group), {}};
    Binder<R> binder(spec);
    describe(binder);
    return spec;
}

// Produces the typed view of a subcommand. The description is run again to rebuild the setters,
// and the spec filled as a by-product is thrown away, so nothing has to be kept between building
// the tree and converting. The unnamed Entry parameter is there to match the pointer type in
// Entry.
template <class R>
std::expected<CommandArgs, std::string> convert_record(const Entry&, const Matches& matches) {
    CommandSpec spec;
    Binder<R> binder(spec);
    describe(binder);
    auto record = binder.convert(matches);
    if (!record) return std::unexpected(record.error());
    return CommandArgs(std::move(*record));
}

// Naming R once here picks both functions, so a row cannot build its spec from one record and
// convert into another. R needs a describe overload and must be convertible to CommandArgs.
template <class R>
constexpr Entry entry(Subcommand sub, std::string_view name, std::string_view group) {
    return Entry{sub, name, group, &build_spec<R>, &convert_record<R>};
}

using S = Subcommand;

// Rows must stand in the order of the Subcommand enumerators, because subcommand_name uses the
// enumerator's value as an index. There must also be exactly kSubcommandCount of them: extra rows
// fail to compile, but missing ones would leave value-initialised entries whose null build pointer
// cli_tree would call.
const std::array<Entry, kSubcommandCount>& entries() {
    static const std::array<Entry, kSubcommandCount> table = {
        entry<LoginArgs>(S::Login, "login", "LoginArgs"),
        entry<RegisterArgs>(S::Register, "register", "RegisterArgs"),
        entry<ProcessArgs>(S::Process, "process", "ProcessArgs"),
        entry<ProcessArgs>(S::ProcessLegacy, "process-legacy", "ProcessArgs"),
        entry<ProcessArgs>(S::ProcessNative, "process-native", "ProcessArgs"),
        entry<TranscribeArgs>(S::Transcribe, "transcribe", "TranscribeArgs"),
        entry<TranscribeArgs>(S::TranscribeLegacy, "transcribe-legacy", "TranscribeArgs"),
        entry<TranscribeNativeArgs>(S::TranscribeNative, "transcribe-native", "TranscribeNativeArgs"),
        entry<AnnotateArgs>(S::Annotate, "annotate", "AnnotateArgs"),
        entry<ForwardArgs>(S::AnnotateLegacy, "annotate-legacy", "ForwardArgs"),
        entry<AnnotateArgs>(S::AnnotateNative, "annotate-native", "AnnotateArgs"),
        entry<GenerateArgs>(S::Generate, "generate", "GenerateArgs"),
        entry<ForwardArgs>(S::GenerateLegacy, "generate-legacy", "ForwardArgs"),
        entry<ScriptNativeArgs>(S::Script, "script", "ScriptNativeArgs"),
        entry<ForwardArgs>(S::ScriptLegacy, "script-legacy", "ForwardArgs"),
        entry<ScriptNativeArgs>(S::ScriptNative, "script-native", "ScriptNativeArgs"),
        entry<RefineNativeArgs>(S::Refine, "refine", "RefineNativeArgs"),
        entry<ForwardArgs>(S::RefineLegacy, "refine-legacy", "ForwardArgs"),
        entry<RefineNativeArgs>(S::RefineNative, "refine-native", "RefineNativeArgs"),
        entry<RefineNativeApplyArgs>(S::RefineNativeApply, "refine-native-apply", "RefineNativeApplyArgs"),
        entry<WorkDirArgs>(S::RosterCarry, "roster-carry", "WorkDirArgs"),
        entry<WorkDirArgs>(S::SyncRefinedSpeakers, "sync-refined-speakers", "WorkDirArgs"),
        entry<EpisodesArgs>(S::Episodes, "episodes", "EpisodesArgs"),
        entry<ForwardArgs>(S::EpisodesLegacy, "episodes-legacy", "ForwardArgs"),
        entry<EpisodesNativeArgs>(S::EpisodesNative, "episodes-native", "EpisodesNativeArgs"),
        entry<ConcatEpisodesArgs>(S::ConcatEpisodes, "concat-episodes", "ConcatEpisodesArgs"),
        entry<NameCharactersArgs>(S::NameCharacters, "name-characters", "NameCharactersArgs"),
        entry<WorkDirArgs>(S::NameCharactersLegacy, "name-characters-legacy", "WorkDirArgs"),
        entry<ForwardArgs>(S::PersonProbe, "person-probe", "ForwardArgs"),
        entry<IdentityFusionArgs>(S::IdentityFusion, "identity-fusion", "IdentityFusionArgs"),
        entry<ForwardArgs>(S::IdentityFusionLegacy, "identity-fusion-legacy", "ForwardArgs"),
        entry<WorkDirArgs>(S::SpeakerResolve, "speaker-resolve", "WorkDirArgs"),
        entry<WorkDirArgs>(S::SceneState, "scene-state", "WorkDirArgs"),
        entry<BackfillNativeArgs>(S::BackfillSpeakers, "backfill-speakers", "BackfillNativeArgs"),
        entry<ForwardArgs>(S::BackfillSpeakersLegacy, "backfill-speakers-legacy", "ForwardArgs"),
        entry<BackfillNativeArgs>(S::BackfillNative, "backfill-native", "BackfillNativeArgs"),
        entry<RestoreSpeakersArgs>(S::RestoreSpeakers, "restore-speakers", "RestoreSpeakersArgs"),
        entry<RefineUnresolvedArgs>(S::RefineUnresolved, "refine-unresolved", "RefineUnresolvedArgs"),
        entry<ForwardArgs>(S::RefineUnresolvedLegacy, "refine-unresolved-legacy", "ForwardArgs"),
        entry<ApplyUnresolvedReviewArgs>(S::ApplyUnresolvedReview, "apply-unresolved-review",
                                         "ApplyUnresolvedReviewArgs"),
        entry<ForwardArgs>(S::ApplyUnresolvedReviewLegacy, "apply-unresolved-review-legacy", "ForwardArgs"),
        entry<AbTestLayer1Args>(S::AbTestLayer1, "ab-test-layer1", "AbTestLayer1Args"),
        entry<ForwardArgs>(S::AbTestLayer1Legacy, "ab-test-layer1-legacy", "ForwardArgs"),
        entry<CompareTranscribeArgs>(S::CompareTranscribe, "compare-transcribe", "CompareTranscribeArgs"),
        entry<ForwardArgs>(S::CompareTranscribeLegacy, "compare-transcribe-legacy", "ForwardArgs"),
        entry<CompareShotsArgs>(S::CompareShots, "compare-shots", "CompareShotsArgs"),
        entry<ParityAuditArgs>(S::ParityAudit, "parity-audit", "ParityAuditArgs"),
        entry<WorkDirArgs>(S::Status, "status", "WorkDirArgs"),
        entry<DoctorArgs>(S::Doctor, "doctor", "DoctorArgs"),
        entry<std::monostate>(S::Ui, "ui", ""),
        entry<UsageArgs>(S::Usage, "usage", "UsageArgs"),
        entry<ForwardArgs>(S::UsageAccountLegacy, "usage-account-legacy", "ForwardArgs"),
        entry<HistoryArgs>(S::History, "history", "HistoryArgs"),
        entry<RecordRunArgs>(S::RecordRun, "record-run", "RecordRunArgs"),
        entry<EstimateCostArgs>(S::EstimateCost, "estimate-cost", "EstimateCostArgs"),
        entry<VideoOnlyArgs>(S::ProbeMedia, "probe-media", "VideoOnlyArgs"),
        entry<ExtractAudioArgs>(S::ExtractAudio, "extract-audio", "ExtractAudioArgs"),
        entry<FallbackShotsArgs>(S::FallbackShots, "fallback-shots", "FallbackShotsArgs"),
        entry<DetectShotsArgs>(S::DetectShots, "detect-shots", "DetectShotsArgs"),
        entry<ExtractKeyframesArgs>(S::ExtractKeyframes, "extract-keyframes", "ExtractKeyframesArgs"),
        entry<AlignDataArgs>(S::AlignData, "align-data", "AlignDataArgs"),
        entry<TranscriptHealthArgs>(S::TranscriptHealth, "transcript-health", "TranscriptHealthArgs"),
        entry<WorkDirArgs>(S::BreakdownCsv, "breakdown-csv", "WorkDirArgs"),
        entry<WorkDirArgs>(S::Analysis, "analysis", "WorkDirArgs"),
        entry<CleanupArgs>(S::Cleanup, "cleanup", "CleanupArgs"),
        entry<ForwardArgs>(S::CleanupLegacy, "cleanup-legacy", "ForwardArgs"),
        entry<CleanupLocksArgs>(S::CleanupLocks, "cleanup-locks", "CleanupLocksArgs"),
        entry<ValidateAnnotationsArgs>(S::ValidateAnnotations, "validate-annotations", "ValidateAnnotationsArgs"),
        entry<ValidateScriptArgs>(S::ValidateScript, "validate-script", "ValidateScriptArgs"),
        entry<ApplyCharacterMapArgs>(S::ApplyCharacterMap, "apply-character-map", "ApplyCharacterMapArgs"),
        entry<WorkDirArgs>(S::Progress, "progress", "WorkDirArgs"),
    };
    return table;
}

}  // namespace

// Indexes directly without a range check, so sub must be a real enumerator whose value equals its
// row number.
std::string_view subcommand_name(Subcommand sub) { return entries()[static_cast<std::size_t>(sub)].name; }

// Searches linearly for an exact, case-sensitive match; "Login" does not find "login" and gives
// nullopt.
std::optional<Subcommand> subcommand_by_name(std::string_view name) {
    for (const auto& e : entries())
        if (e.name == name) return e.sub;
    return std::nullopt;
}

// Builds the tree once, on the first call, with subcommands in table order. The static keeps the
// returned reference valid for later callers, and C++ guarantees that concurrent first calls
// initialise it a single time.
const CliTree& cli_tree() {
    static const CliTree tree = [] {
        CliTree t{std::string(kCliName), std::string(kCliVersion), std::string(kCliAbout), {}};
        for (const auto& e : entries()) t.subcommands.push_back(e.build(e));
        return t;
    }();
    return tree;
}

// Chooses the row by the matched name and lets it convert the arguments. Several subcommands share
// a record type, so the result carries the row's enumerator too: status and progress both yield
// WorkDirArgs and differ just in sub.
std::expected<CliCommand, std::string> command_from_matches(const Matches& matches) {
    const std::string& name = matches.subcommand();
    if (name.empty()) return std::unexpected("a subcommand is required but one was not provided");
    for (const auto& e : entries()) {
        if (e.name != name) continue;
        auto args = e.convert(e, matches);
        if (!args) return std::unexpected(args.error());
        return CliCommand{e.sub, std::move(*args)};
    }
    // Reached when the name in Matches has no row, which keeps the function usable with matches
    // that did not come from cli_tree.
    return std::unexpected("the subcommand '" + name + "' wasn't recognized");
}

// Runs both stages and returns one error type. Parser exits pass through unchanged, while
// conversion messages are plain strings and are first wrapped by usage_error with the program
// name.
std::expected<CliCommand, CliExit> parse_cli_args(std::span<const std::string> argv) {
    const CliTree& tree = cli_tree();
    auto matches = parse_command_line(tree, argv);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto command = command_from_matches(*matches);
    if (!command) return std::unexpected(usage_error(command.error(), program_name(tree, argv), nullptr));
    return std::move(*command);
}

}  // namespace velmora::cli
