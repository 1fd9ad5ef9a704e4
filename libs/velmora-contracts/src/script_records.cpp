// JSON forms of the validator's records: field names as keys, in field order.
#include <fmt/format.h>

#include "velmora/contracts/script_validator.hpp"

namespace velmora::contracts {
namespace {

// Starting from `array()` matters: an empty vector comes out as `[]`, where a default-built value
// would be null and `FieldReader::list` would refuse it on reading. Item order is kept.
template <class T, class F>
OrderedJson array_of(const std::vector<T>& items, F&& convert) {
    auto out = OrderedJson::array();
    for (const auto& item : items) out.push_back(convert(item));
    return out;
}

// Reads the fields of one record object; the first problem is kept and later reads do nothing.
class FieldReader {
public:
    // A value that is not an object sets the error here, so `field()` returns before it ever
    // searches it. `record` only supplies the words after "expected". The reader keeps a reference
    // to `value`, which must outlive it.
    FieldReader(const Json& value, std::string_view record) : value_(value) {
        if (!value.is_object())
            error_ = fmt::format("invalid type: {}, expected {}", core::json_type_name(value), record);
    }

    bool ok() const { return !error_; }
    // Valid only after `ok()` returned false, since it dereferences the optional unchecked;
    // `finish` asks in that order.
    const std::string& error() const { return *error_; }

    // The key must be present and hold a string; null counts as a wrong type. On a problem `out`
    // keeps the value it had. The other scalar readers follow the same pattern.
    void text(const char* key, std::string& out) {
        if (const auto* v = field(key)) {
            if (v->is_string()) out = v->get<std::string>();
            else wrong_type(key, *v, "a string");
        }
    }
    // Null is a legal value here, but the key is still required: `{"reason": null}` clears `out`,
    // while `{}` ends in "missing field `reason`".
    void optional_text(const char* key, std::optional<std::string>& out) {
        if (const auto* v = field(key)) {
            if (v->is_null()) out.reset();
            else if (v->is_string()) out = v->get<std::string>();
            else wrong_type(key, *v, "a string or null");
        }
    }
    // Parsed non-negative integers are stored as unsigned and take the first branch. A Json built
    // in C++ from a signed int takes the second, which lets 0 and above through. So 7 is accepted
    // either way, while -1 and 7.0 are refused.
    void count(const char* key, std::size_t& out) {
        if (const auto* v = field(key)) {
            if (v->is_number_unsigned()) out = v->get<std::size_t>();
            else if (v->is_number_integer() && v->get<long long>() >= 0) out = static_cast<std::size_t>(v->get<long long>());
            else wrong_type(key, *v, "an unsigned integer");
        }
    }
    void flag(const char* key, bool& out) {
        if (const auto* v = field(key)) {
            if (v->is_boolean()) out = v->get<bool>();
            else wrong_type(key, *v, "a boolean");
        }
    }
    // Integers pass as well, so a recall written as `1` reads as 1.0.
    void number(const char* key, double& out) {
        if (const auto* v = field(key)) {
            if (v->is_number()) out = v->get<double>();
            else wrong_type(key, *v, "a number");
        }
    }
    // Goes through `list` with a string converter, so a bad item is reported with the key of its
    // list, though not with its index.
    void texts(const char* key, std::vector<std::string>& out) {
        list(key, out, [](const Json& v) -> std::expected<std::string, std::string> {
            if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", core::json_type_name(v)));
            return v.get<std::string>();
        });
    }
    // `out` is cleared only once the value is known to be an array. The loop stops at the first
    // bad item and leaves the earlier ones in `out`; callers that end with `finish` drop that
    // partial list together with the rest of the record.
    template <class T, class F>
    void list(const char* key, std::vector<T>& out, F&& convert) {
        const auto* v = field(key);
        if (!v) return;
        if (!v->is_array()) return wrong_type(key, *v, "a sequence");
        out.clear();
        for (const auto& item : *v) {
            auto converted = convert(item);
            if (!converted) {
                // The item's own message comes first and the key is appended, so nested problems
                // read from the inside out. A garbage line without its text gives "missing field
                // `text` in `garbage_lines`".
                error_ = fmt::format("{} in `{}`", converted.error(), key);
                return;
            }
            out.push_back(std::move(*converted));
        }
    }
    // Reads one nested object. There is no type check here because a converter such as
    // `stats_from_json` builds its own FieldReader, which rejects a non-object. `out` is assigned
    // only on success.
    template <class T, class F>
    void record(const char* key, T& out, F&& convert) {
        const auto* v = field(key);
        if (!v) return;
        auto converted = convert(*v);
        if (!converted) error_ = fmt::format("{} in `{}`", converted.error(), key);
        else out = std::move(*converted);
    }

private:
    // Gate for all the reads: once an error is set it returns null, so the caller does nothing and
    // the first problem survives. A missing key is recorded here. A key that is present with a
    // null value still yields a pointer, and the caller decides whether null is allowed.
    const Json* field(const char* key) {
        if (error_) return nullptr;
        const auto it = value_.find(key);
        if (it == value_.end()) {
            error_ = fmt::format("missing field `{}`", key);
            return nullptr;
        }
        return &*it;
    }
    // Overwrites `error_` without looking. That loses nothing, because callers get here only with
    // a pointer from `field()`, which is null once an error exists.
    void wrong_type(const char* key, const Json& v, const char* expected) {
        error_ = fmt::format("invalid type: {}, expected {} for `{}`", core::json_type_name(v), expected, key);
    }

    const Json& value_;
    // Empty as long as all reads so far have succeeded.
    std::optional<std::string> error_;
};

// Last step of the `*_from_json` functions: the reads collect their outcome in the reader, and
// this turns it into either the record or the first error. A half-filled record is dropped with
// the error.
template <class T>
std::expected<T, std::string> finish(const FieldReader& reader, T value) {
    if (!reader.ok()) return std::unexpected(reader.error());
    return value;
}

// The fields the script and chunk reports share, in their order.
template <class Report>
void write_report_body(OrderedJson& j, const Report& r) {
    // Keys appear in the order they are assigned, so moving a line changes the output. The
    // function adds to `j` instead of creating it, which lets `chunk_report_to_json` put
    // `chunk_index` in front.
    j["ok"] = r.ok;
    j["recall"] = r.recall;
    j["source_total"] = r.source_total;
    j["matched_count"] = r.matched_count;
    j["missing_count"] = r.missing_count;
    j["hallucinated_count"] = r.hallucinated_count;
    j["garbage_count"] = r.garbage_count;
    j["forbidden_speaker_count"] = r.forbidden_speaker_count;
    j["meta_leak_count"] = r.meta_leak_count;
    j["missing_dialogues"] = array_of(r.missing_dialogues, source_dialogue_to_json);
    j["hallucinated_dialogues"] = r.hallucinated_dialogues;
    j["garbage_lines"] = array_of(r.garbage_lines, line_finding_to_json);
    j["forbidden_speaker_lines"] = array_of(r.forbidden_speaker_lines, speaker_finding_to_json);
    j["meta_leak_lines"] = array_of(r.meta_leak_lines, line_finding_to_json);
}

// Mirrors `write_report_body`, key for key. The order decides which problem is reported: a report
// lacking both `ok` and `recall` names `ok`. Counts are not compared with the lengths of their
// lists here; `restore_tampered_dialogues` makes that check for the two lists it pairs.
template <class Report>
void read_report_body(FieldReader& in, Report& r) {
    in.flag("ok", r.ok);
    in.number("recall", r.recall);
    in.count("source_total", r.source_total);
    in.count("matched_count", r.matched_count);
    in.count("missing_count", r.missing_count);
    in.count("hallucinated_count", r.hallucinated_count);
    in.count("garbage_count", r.garbage_count);
    in.count("forbidden_speaker_count", r.forbidden_speaker_count);
    in.count("meta_leak_count", r.meta_leak_count);
    in.list("missing_dialogues", r.missing_dialogues, source_dialogue_from_json);
    in.texts("hallucinated_dialogues", r.hallucinated_dialogues);
    in.list("garbage_lines", r.garbage_lines, line_finding_from_json);
    in.list("forbidden_speaker_lines", r.forbidden_speaker_lines, speaker_finding_from_json);
    in.list("meta_leak_lines", r.meta_leak_lines, line_finding_from_json);
}

// Used as the converter for the nested `stats` object. Coverage and recall are formatted text such
// as "95.00%", not numbers, hence `text`.
std::expected<AnnotationValidationStats, std::string> stats_from_json(const Json& value) {
    FieldReader in(value, "struct AnnotationValidationStats");
    AnnotationValidationStats s;
    in.count("shot_in", s.shot_in);
    in.count("shot_out", s.shot_out);
    in.text("shot_coverage", s.shot_coverage);
    in.count("dialogue_in", s.dialogue_in);
    in.count("dialogue_matched", s.dialogue_matched);
    in.text("dialogue_recall", s.dialogue_recall);
    in.count("dialogue_missing", s.dialogue_missing);
    in.count("dialogue_hallucinated", s.dialogue_hallucinated);
    in.count("schema_errors", s.schema_errors);
    return finish(in, std::move(s));
}

}  // namespace

// Both texts are written because `restore_tampered_dialogues` puts `raw_text` back when it is not
// blank and falls back to `text` otherwise.
OrderedJson source_dialogue_to_json(const SourceDialogue& v) {
    OrderedJson j;
    j["shot_id"] = v.shot_id;
    j["dialogue_id"] = v.dialogue_id;
    j["text"] = v.text;
    j["raw_text"] = v.raw_text;
    return j;
}

OrderedJson line_finding_to_json(const LineFinding& v) {
    OrderedJson j;
    j["line_number"] = v.line_number;
    j["text"] = v.text;
    // A missing reason is written as null, not left out, because `optional_text` insists on the
    // key when reading. Wrapping both branches in OrderedJson gives the conditional a single type.
    j["reason"] = v.reason ? OrderedJson(*v.reason) : OrderedJson(nullptr);
    return j;
}

OrderedJson speaker_finding_to_json(const SpeakerFinding& v) {
    OrderedJson j;
    j["line_number"] = v.line_number;
    j["text"] = v.text;
    j["speaker"] = v.speaker;
    // Unlike the reason of a LineFinding, this one is plain text, and `speaker_finding_from_json`
    // refuses null for it.
    j["reason"] = v.reason;
    return j;
}

OrderedJson script_report_to_json(const ScriptValidationReport& v) {
    OrderedJson j;
    write_report_body(j, v);
    j["summary"] = v.summary;
    return j;
}

// The shared body sits between `chunk_index` and `errors`; `chunk_report_from_json` reads in this
// same sequence.
OrderedJson chunk_report_to_json(const ChunkValidationReport& v) {
    OrderedJson j;
    j["chunk_index"] = v.chunk_index;
    write_report_body(j, v);
    j["errors"] = v.errors;
    j["summary"] = v.summary;
    return j;
}

OrderedJson tamper_record_to_json(const TamperRestoreRecord& v) {
    OrderedJson j;
    j["line_number"] = v.line_number;
    j["shot_id"] = v.shot_id;
    j["dialogue_id"] = v.dialogue_id;
    j["before_text"] = v.before_text;
    j["after_text"] = v.after_text;
    return j;
}

OrderedJson tamper_outcome_to_json(const TamperRestoreOutcome& v) {
    OrderedJson j;
    j["text"] = v.text;
    j["records"] = array_of(v.records, tamper_record_to_json);
    return j;
}

// Returns Json, not OrderedJson, so do not rely on field order here; `annotation_report_to_json`
// is the ordered form. A new stats field has to be added in both places and in `stats_from_json`.
Json AnnotationValidationStats::to_value() const {
    return Json{{"shot_in", shot_in},
                {"shot_out", shot_out},
                {"shot_coverage", shot_coverage},
                {"dialogue_in", dialogue_in},
                {"dialogue_matched", dialogue_matched},
                {"dialogue_recall", dialogue_recall},
                {"dialogue_missing", dialogue_missing},
                {"dialogue_hallucinated", dialogue_hallucinated},
                {"schema_errors", schema_errors}};
}

OrderedJson annotation_report_to_json(const AnnotationValidationReport& v) {
    // The stats are assigned one by one instead of through `to_value()`, which keeps them in field
    // order inside the ordered report.
    OrderedJson stats;
    stats["shot_in"] = v.stats.shot_in;
    stats["shot_out"] = v.stats.shot_out;
    stats["shot_coverage"] = v.stats.shot_coverage;
    stats["dialogue_in"] = v.stats.dialogue_in;
    stats["dialogue_matched"] = v.stats.dialogue_matched;
    stats["dialogue_recall"] = v.stats.dialogue_recall;
    stats["dialogue_missing"] = v.stats.dialogue_missing;
    stats["dialogue_hallucinated"] = v.stats.dialogue_hallucinated;
    stats["schema_errors"] = v.stats.schema_errors;
    OrderedJson j;
    j["ok"] = v.ok;
    j["errors"] = v.errors;
    j["warnings"] = v.warnings;
    j["stats"] = std::move(stats);
    j["error_codes"] = v.error_codes;
    return j;
}

// Only the named keys are looked up, so extra keys in the object are ignored. This holds for the
// other `*_from_json` functions too.
std::expected<SourceDialogue, std::string> source_dialogue_from_json(const Json& value) {
    FieldReader in(value, "struct SourceDialogue");
    SourceDialogue v;
    in.text("shot_id", v.shot_id);
    in.text("dialogue_id", v.dialogue_id);
    in.text("text", v.text);
    in.text("raw_text", v.raw_text);
    return finish(in, std::move(v));
}

// `line_number` may be any non-negative integer; zero is not refused, although
// `restore_tampered_dialogues` numbers lines from 1.
std::expected<LineFinding, std::string> line_finding_from_json(const Json& value) {
    FieldReader in(value, "struct LineFinding");
    LineFinding v;
    in.count("line_number", v.line_number);
    in.text("text", v.text);
    in.optional_text("reason", v.reason);
    return finish(in, std::move(v));
}

std::expected<SpeakerFinding, std::string> speaker_finding_from_json(const Json& value) {
    FieldReader in(value, "struct SpeakerFinding");
    SpeakerFinding v;
    in.count("line_number", v.line_number);
    in.text("text", v.text);
    in.text("speaker", v.speaker);
    in.text("reason", v.reason);
    return finish(in, std::move(v));
}

std::expected<ScriptValidationReport, std::string> script_report_from_json(const Json& value) {
    FieldReader in(value, "struct ScriptValidationReport");
    ScriptValidationReport v;
    read_report_body(in, v);
    in.text("summary", v.summary);
    return finish(in, std::move(v));
}

// `chunk_index` is read before the body, as it is written, so with several keys missing the error
// names the one that comes first in the written form.
std::expected<ChunkValidationReport, std::string> chunk_report_from_json(const Json& value) {
    FieldReader in(value, "struct ChunkValidationReport");
    ChunkValidationReport v;
    in.count("chunk_index", v.chunk_index);
    read_report_body(in, v);
    in.texts("errors", v.errors);
    in.text("summary", v.summary);
    return finish(in, std::move(v));
}

std::expected<TamperRestoreRecord, std::string> tamper_record_from_json(const Json& value) {
    FieldReader in(value, "struct TamperRestoreRecord");
    TamperRestoreRecord v;
    in.count("line_number", v.line_number);
    in.text("shot_id", v.shot_id);
    in.text("dialogue_id", v.dialogue_id);
    in.text("before_text", v.before_text);
    in.text("after_text", v.after_text);
    return finish(in, std::move(v));
}

// A broken entry fails the whole outcome; an entry without `shot_id` gives "missing field
// `shot_id` in `records`".
std::expected<TamperRestoreOutcome, std::string> tamper_outcome_from_json(const Json& value) {
    FieldReader in(value, "struct TamperRestoreOutcome");
    TamperRestoreOutcome v;
    in.text("text", v.text);
    in.list("records", v.records, tamper_record_from_json);
    return finish(in, std::move(v));
}

std::expected<AnnotationValidationReport, std::string> annotation_report_from_json(const Json& value) {
    FieldReader in(value, "struct AnnotationValidationReport");
    AnnotationValidationReport v;
    in.flag("ok", v.ok);
    in.texts("errors", v.errors);
    in.texts("warnings", v.warnings);
    // Stats that lack `shot_in` surface as "missing field `shot_in` in `stats`", provided the
    // three reads above succeeded.
    in.record("stats", v.stats, stats_from_json);
    in.texts("error_codes", v.error_codes);
    return finish(in, std::move(v));
}

}  // namespace velmora::contracts
