/*
 * Turns a finished ParityReport into two renderings: an ordered JSON document and a Markdown page
 * for reading. Neither one judges anything: flags, counts and totals are copied as the report
 * holds them, so whoever fills the report must keep them consistent. The JSON side is put together
 * from one small converter per nested struct and carries the full detail, while the Markdown side
 * keeps to statuses, tables and totals. Absent optional values stay visible in both, as null in
 * the JSON and mostly as a dash or a plain word in the Markdown.
 */
#include "velmora/cli/eval/parity_report.hpp"

#include <fmt/format.h>

namespace velmora::cli {
namespace {

using core::OrderedJson;

// An empty optional becomes an explicit null, so the key stays in the document and a reader can
// tell "not known" from a real 0.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson strings(const std::vector<std::string>& items) {
    // Starting from an array rather than a default value makes an empty list come out as [] and
    // not as null.
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// The reference_checks, candidate_checks_passed and reference_unusable values reach the reader
// only through this JSON; the Markdown gate section leaves them out.
OrderedJson gate_json(const ParityGate& g) {
    OrderedJson out = OrderedJson::object();
    out["status"] = g.status;
    out["failed_checks"] = strings(g.failed_checks);
    out["warning_checks"] = strings(g.warning_checks);
    out["reference_checks"] = strings(g.reference_checks);
    out["candidate_checks_passed"] = g.candidate_checks_passed;
    out["reference_unusable"] = g.reference_unusable;
    return out;
}

// The two counts come from the summary's own fields, not from the length of the warnings and
// errors lists that to_json writes separately.
OrderedJson summary_json(const ParitySummary& s) {
    OrderedJson out = OrderedJson::object();
    out["required_files_ok"] = s.required_files_ok;
    out["candidate_validations_ok"] = s.candidate_validations_ok;
    out["reference_validations_ok"] = s.reference_validations_ok;
    out["validations_ok"] = s.validations_ok;
    out["annotation_dialogues_match"] = s.annotation_dialogues_match;
    out["script_dialogues_match"] = s.script_dialogues_match;
    out["strict_counts"] = s.strict_counts;
    out["warning_count"] = s.warning_count;
    out["error_count"] = s.error_count;
    return out;
}

// Existence and size are independent here: native_exists can be true while native_size_bytes is
// null, which the Markdown table shows as a bare "ok".
OrderedJson file_json(const ParityFileCheck& f) {
    OrderedJson out = OrderedJson::object();
    out["label"] = f.label;
    out["relative_path"] = f.relative_path;
    out["required"] = f.required;
    out["native_exists"] = f.native_exists;
    out["python_exists"] = f.python_exists;
    out["native_size_bytes"] = or_null(f.native_size_bytes);
    out["python_size_bytes"] = or_null(f.python_size_bytes);
    return out;
}

// The difference is passed on as stored, never worked out from the two counts, and is null when
// the check holds none.
OrderedJson count_json(const ParityCountCheck& c) {
    OrderedJson out = OrderedJson::object();
    out["artifact"] = c.artifact;
    out["native_count"] = or_null(c.native_count);
    out["python_count"] = or_null(c.python_count);
    out["difference"] = or_null(c.difference);
    out["status"] = c.status;
    return out;
}

OrderedJson entries_json(const std::vector<DialogueDiffEntry>& entries) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : entries) {
        OrderedJson entry = OrderedJson::object();
        entry["text"] = e.text;
        entry["native_count"] = e.native_count;
        entry["python_count"] = e.python_count;
        out.push_back(std::move(entry));
    }
    return out;
}

// Totals are copied from their own fields instead of being summed from the entries, so a shortened
// entry list would still appear beside the full total.
OrderedJson diff_json(const DialogueDiff& d) {
    OrderedJson out = OrderedJson::object();
    out["missing_in_native"] = entries_json(d.missing_in_native);
    out["missing_in_python"] = entries_json(d.missing_in_python);
    out["total_missing_in_native"] = d.total_missing_in_native;
    out["total_missing_in_python"] = d.total_missing_in_python;
    return out;
}

// The converter runs only when a report is present, so it needs no case for a missing one. Its
// result must convert to the same type as the null branch, or the conditional does not compile.
template <class Report, class F>
OrderedJson report_or_null(const std::optional<Report>& report, F&& to_json) {
    return report ? to_json(*report) : OrderedJson(nullptr);
}

// A dash marks a count that could not be taken: an absent value gives "-", while a counted zero
// gives "0".
std::string count_cell(const std::optional<std::uint64_t>& value) { return value ? std::to_string(*value) : "-"; }

// Appends to the caller's text. Codes a and b give the name on a line of its own and two indented
// bullets; an empty list gives a single line ending in `none`, so the name is never left without a
// value.
void code_list(std::string& out, const char* name, const std::vector<std::string>& codes) {
    if (codes.empty()) {
        out += fmt::format("- {}: `none`\n", name);
        return;
    }
    out += fmt::format("- {}:\n", name);
    for (const auto& code : codes) out += fmt::format("  - `{}`\n", code);
}

}  // namespace

// Every key is written on every call, with null, [] or a zero where there is nothing to tell, so
// consumers can rely on a fixed set of keys.
OrderedJson ParityReport::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["ok"] = ok;
    out["gate"] = gate_json(gate);
    out["native_work_dir"] = native_work_dir;
    out["python_work_dir"] = python_work_dir;
    out["summary"] = summary_json(summary);
    // Rows are gathered in a separate array and then moved in, which also yields [] when no files
    // were checked.
    OrderedJson file_rows = OrderedJson::array();
    for (const auto& f : files) file_rows.push_back(file_json(f));
    out["files"] = std::move(file_rows);
    OrderedJson count_rows = OrderedJson::array();
    for (const auto& c : counts) count_rows.push_back(count_json(c));
    out["counts"] = std::move(count_rows);
    out["native_annotation_validation"] = report_or_null(native_annotation_validation, contracts::annotation_report_to_json);
    out["python_annotation_validation"] = report_or_null(python_annotation_validation, contracts::annotation_report_to_json);
    out["native_script_validation"] = report_or_null(native_script_validation, contracts::script_report_to_json);
    out["python_script_validation"] = report_or_null(python_script_validation, contracts::script_report_to_json);
    out["annotation_dialogue_diff"] = diff_json(annotation_dialogue_diff);
    out["script_dialogue_diff"] = diff_json(script_dialogue_diff);
    out["warnings"] = strings(warnings);
    out["errors"] = strings(errors);
    return out;
}

std::string file_status_text(bool exists, std::optional<std::uint64_t> size) {
    // Existence is decided first, so a size given along with a missing file is ignored. A present
    // file of 1200 bytes reads "ok (1200 B)".
    if (!exists) return "missing";
    return size ? fmt::format("ok ({} B)", *size) : "ok";
}

std::string render_parity_markdown(const ParityReport& r) {
    std::string out = "# Velmora Parity Audit\n\n";
    out += fmt::format("- status: `{}`\n", r.ok ? "ok" : "failed");
    out += fmt::format("- gate: `{}`\n", r.gate.status);
    out += fmt::format("- native_work_dir: `{}`\n", r.native_work_dir);
    out += fmt::format("- python_work_dir: `{}`\n", r.python_work_dir);
    out += fmt::format("- errors: `{}`\n", r.summary.error_count);
    out += fmt::format("- warnings: `{}`\n\n", r.summary.warning_count);

    out += "## Gate\n\n";
    out += fmt::format("- status: `{}`\n", r.gate.status);
    code_list(out, "failed_checks", r.gate.failed_checks);
    code_list(out, "warning_checks", r.gate.warning_checks);
    out += "\n";

    // The Required column holds a bool, which fmt prints as true or false. With no file checks the
    // table is just its header.
    out += "## Files\n\n| File | Required | Native | Python |\n|---|---:|---:|---:|\n";
    for (const auto& f : r.files)
        out += fmt::format("| `{}` | {} | {} | {} |\n", f.relative_path, f.required,
                           file_status_text(f.native_exists, f.native_size_bytes),
                           file_status_text(f.python_exists, f.python_size_bytes));

    // The stored difference has no column here; it is found only in the JSON.
    out += "\n## Counts\n\n| Artifact | Native | Python | Status |\n|---|---:|---:|---|\n";
    for (const auto& c : r.counts)
        out += fmt::format("| `{}` | {} | {} | {} |\n", c.artifact, count_cell(c.native_count),
                           count_cell(c.python_count), c.status);

    // Only the four totals are shown; the differing texts themselves are in the JSON under
    // missing_in_native and missing_in_python.
    out += "\n## Dialogue Diffs\n\n";
    out += fmt::format("- annotation missing in native: `{}`\n", r.annotation_dialogue_diff.total_missing_in_native);
    out += fmt::format("- annotation missing in python: `{}`\n", r.annotation_dialogue_diff.total_missing_in_python);
    out += fmt::format("- script missing in native: `{}`\n", r.script_dialogue_diff.total_missing_in_native);
    out += fmt::format("- script missing in python: `{}`\n", r.script_dialogue_diff.total_missing_in_python);

    // This section and the next appear only when their lists have entries, while the counts at the
    // top of the page are printed even when they are zero.
    if (!r.errors.empty()) {
        out += "\n## Errors\n\n";
        for (const auto& e : r.errors) out += fmt::format("- {}\n", e);
    }
    if (!r.warnings.empty()) {
        out += "\n## Warnings\n\n";
        for (const auto& w : r.warnings) out += fmt::format("- {}\n", w);
    }
    return out;
}

}  // namespace velmora::cli
