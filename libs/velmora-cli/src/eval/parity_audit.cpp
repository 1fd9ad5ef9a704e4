#include "velmora/cli/eval/parity_audit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;

const ParityFileSpec kFixedFiles[] = {
    {"structured_data/sentences.json", "sentences", true},
    {"structured_data/shots.json", "shots", true},
    {"structured_data/aligned_data.json", "aligned", true},
    {"shot_annotations.json", "annotations", true},
    {"dialogue_resolved.json", "dialogue_resolved", true},
    {"analysis.md", "analysis", true},
    {"breakdown.csv", "breakdown", true},
    {"structured_data/character_map.json", "character_map", true},
    {"usage.json", "usage", true},
};

std::vector<ParityFileSpec> file_table(const ParitySide& native, const ParitySide& python) {
    std::vector<ParityFileSpec> rows(std::begin(kFixedFiles), std::end(kFixedFiles));
    if (!native.script_path && !python.script_path) {
        rows.push_back({parity_default_script_name(native.work_dir), "script", true});
        return rows;
    }
    if (auto path = script_relative_path(native)) rows.push_back({*path, "native script", true});
    if (auto path = script_relative_path(python)) {
        const bool listed = std::any_of(rows.begin(), rows.end(), [&](const ParityFileSpec& r) { return r.relative_path == *path; });
        if (!listed) rows.push_back({*path, "python script", true});
    }
    return rows;
}

std::string some(std::optional<std::uint64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::uint64_t total(const DialogueMultiset& lines) {
    std::uint64_t sum = 0;
    for (const auto& [text, count] : lines) sum += count;
    return sum;
}

ParityCountCheck count_row(std::string artifact, std::optional<std::uint64_t> native,
                           std::optional<std::uint64_t> python) {
    ParityCountCheck row;
    row.artifact = std::move(artifact);
    row.native_count = native;
    row.python_count = python;
    if (native && python) row.difference = static_cast<std::int64_t>(*native - *python);
    row.status = count_status(native, python);
    return row;
}

std::optional<contracts::AnnotationValidationReport> annotation_validation(const ParitySide& side) {
    if (!side.aligned_rows || !side.annotations) return std::nullopt;
    return contracts::validate_annotation_output(*side.aligned_rows, Json(*side.annotations));
}

std::optional<contracts::ScriptValidationReport> script_validation(const ParitySide& side,
                                                                   std::optional<double> recall_min) {
    if (!side.annotations || !side.script_text) return std::nullopt;
    return contracts::validate_annotations_script(*side.annotations, *side.script_text, recall_min);
}

// Messages carry file names from the work folders; their control characters (tab aside) are
// shown escaped so they cannot drive the terminal.
std::string terminal_safe(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
        else out += c;
    }
    return out;
}

template <class Report>
bool passed(const std::optional<Report>& report) {
    return !report || report->ok;
}

// A file that neither side has is one that runs of this kind do not write (a `process` run writes
// no analysis.md): it says nothing about the candidate or the reference.
bool missing_on_both_sides(const ParityFileCheck& f) { return !f.native_exists && !f.python_exists; }

// The rows that decide the file checks. The script is what every run delivers, so two folders
// without one (two empty folders, say) still fail.
bool counted(const ParityFileCheck& f) {
    return f.required && (!missing_on_both_sides(f) || f.label == "script");
}

// A mistyped reference path must not pass for an unusable reference.
core::Status require_existing(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return core::fail(core::VelmoraError::from_errno(path, ENOENT));
    return {};
}

}  // namespace

void push_unique(std::vector<std::string>& codes, const std::string& code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

std::string count_status(std::optional<std::uint64_t> native, std::optional<std::uint64_t> python) {
    if (native && python) return *native == *python ? "same" : "different";
    if (native || python) return "missing_one";
    return "missing_both";
}

DialogueDiff diff_dialogue_multisets(const DialogueMultiset& native, const DialogueMultiset& python) {
    DialogueDiff diff;
    const auto count_in = [](const DialogueMultiset& lines, const std::string& text) -> std::uint64_t {
        const auto it = lines.find(text);
        return it == lines.end() ? 0 : it->second;
    };
    for (const auto& [text, p] : python) {
        const auto n = count_in(native, text);
        if (n < p) {
            diff.missing_in_native.push_back({text, n, p});
            diff.total_missing_in_native += p - n;
        }
    }
    for (const auto& [text, n] : native) {
        const auto p = count_in(python, text);
        if (p < n) {
            diff.missing_in_python.push_back({text, n, p});
            diff.total_missing_in_python += n - p;
        }
    }
    return diff;
}

core::Result<ParityFileCheck> check_parity_file(const ParityFileSpec& spec, const ParitySide& native,
                                                const ParitySide& python) {
    ParityFileCheck check;
    check.label = spec.label;
    check.relative_path = spec.relative_path;
    check.required = spec.required;
    const fs::path native_path = native.work_dir / spec.relative_path;
    const fs::path python_path = python.work_dir / spec.relative_path;
    std::error_code ec;
    check.native_exists = fs::is_regular_file(native_path, ec);
    check.python_exists = fs::is_regular_file(python_path, ec);
    auto native_size = file_size_if_present(native_path);
    if (!native_size) return std::unexpected(native_size.error());
    auto python_size = file_size_if_present(python_path);
    if (!python_size) return std::unexpected(python_size.error());
    check.native_size_bytes = *native_size;
    check.python_size_bytes = *python_size;
    return check;
}

core::Result<ParityReport> compare_parity_work_dirs(const ParityOptions& options) {
    auto native = load_parity_side(options.native_work_dir);
    if (!native) return std::unexpected(native.error());
    if (auto exists = require_existing(options.python_work_dir); !exists) return std::unexpected(exists.error());
    auto python = load_parity_side(options.python_work_dir);
    if (!python) return std::unexpected(python.error());

    ParityReport r;
    auto& gate = r.gate;
    for (const auto& spec : file_table(*native, *python)) {
        auto check = check_parity_file(spec, *native, *python);
        if (!check) return std::unexpected(check.error());
        r.files.push_back(std::move(*check));
    }
    for (const auto& f : r.files) {
        if (!counted(f)) continue;
        if (!f.native_exists) {
            push_unique(gate.failed_checks, "REQUIRED_FILES_MISSING");
            r.errors.push_back("required candidate file missing: " + f.relative_path);
        }
        if (!f.python_exists) {
            push_unique(gate.warning_checks, "REFERENCE_UNUSABLE");
            push_unique(gate.reference_checks, "REFERENCE_REQUIRED_FILES_MISSING");
            r.warnings.push_back("required reference file missing: " + f.relative_path);
        }
    }

    r.counts = {
        count_row("sentences", native->sentences_count, python->sentences_count),
        count_row("shots", native->shots_count, python->shots_count),
        count_row("aligned_shots", native->aligned_shots_count, python->aligned_shots_count),
        count_row("annotation_shots", native->annotation_shots_count, python->annotation_shots_count),
        count_row("annotation_dialogues", total(native->annotation_dialogues), total(python->annotation_dialogues)),
        count_row("script_dialogues", total(native->script_dialogues), total(python->script_dialogues)),
        count_row("keyframes", native->keyframes_count, python->keyframes_count),
    };
    for (const auto& c : r.counts) {
        if (c.status != "different") continue;
        std::string message = fmt::format("count differs for {}: native={} python={}", c.artifact,
                                          some(c.native_count), some(c.python_count));
        if (options.strict_counts) {
            push_unique(gate.failed_checks, "STRICT_COUNT_MISMATCH");
            r.errors.push_back(std::move(message));
        } else {
            push_unique(gate.warning_checks, "COUNT_MISMATCH");
            r.warnings.push_back(std::move(message));
        }
    }

    r.native_annotation_validation = annotation_validation(*native);
    r.python_annotation_validation = annotation_validation(*python);
    if (!passed(r.native_annotation_validation)) {
        push_unique(gate.failed_checks, "NATIVE_ANNOTATION_VALIDATION_FAILED");
        r.errors.push_back("native annotation validation failed");
    }
    if (!passed(r.python_annotation_validation)) {
        push_unique(gate.warning_checks, "REFERENCE_UNUSABLE");
        push_unique(gate.reference_checks, "PYTHON_ANNOTATION_VALIDATION_FAILED");
        r.warnings.push_back("python annotation validation failed");
    }
    r.native_script_validation = script_validation(*native, options.recall_min);
    r.python_script_validation = script_validation(*python, options.recall_min);
    if (!passed(r.native_script_validation)) {
        push_unique(gate.failed_checks, "NATIVE_SCRIPT_VALIDATION_FAILED");
        r.errors.push_back("native script validation failed");
    }
    if (!passed(r.python_script_validation)) {
        push_unique(gate.warning_checks, "REFERENCE_UNUSABLE");
        push_unique(gate.reference_checks, "PYTHON_SCRIPT_VALIDATION_FAILED");
        r.warnings.push_back("python script validation failed");
    }

    const auto diff_checks = [&](const DialogueDiff& diff, const char* what, const char* code_prefix) {
        if (diff.total_missing_in_native > 0) {
            push_unique(gate.failed_checks, std::string(code_prefix) + "_DIALOGUES_MISSING_IN_NATIVE");
            r.errors.push_back(fmt::format("{} dialogues missing in native: {}", what, diff.total_missing_in_native));
        }
        if (diff.total_missing_in_python > 0) {
            push_unique(gate.failed_checks, std::string(code_prefix) + "_DIALOGUES_MISSING_IN_PYTHON");
            r.errors.push_back(fmt::format("{} dialogues missing in python: {}", what, diff.total_missing_in_python));
        }
    };
    r.annotation_dialogue_diff = diff_dialogue_multisets(native->annotation_dialogues, python->annotation_dialogues);
    diff_checks(r.annotation_dialogue_diff, "annotation", "ANNOTATION");
    r.script_dialogue_diff = diff_dialogue_multisets(native->script_dialogues, python->script_dialogues);
    diff_checks(r.script_dialogue_diff, "script", "SCRIPT");

    const auto matches = [](const DialogueDiff& d) { return d.total_missing_in_native == 0 && d.total_missing_in_python == 0; };
    auto& s = r.summary;
    s.required_files_ok = std::all_of(r.files.begin(), r.files.end(), [](const ParityFileCheck& f) {
        return !counted(f) || (f.native_exists && f.python_exists);
    });
    s.candidate_validations_ok = passed(r.native_annotation_validation) && passed(r.native_script_validation);
    s.reference_validations_ok = passed(r.python_annotation_validation) && passed(r.python_script_validation);
    s.validations_ok = s.candidate_validations_ok && s.reference_validations_ok;
    s.annotation_dialogues_match = matches(r.annotation_dialogue_diff);
    s.script_dialogues_match = matches(r.script_dialogue_diff);
    s.strict_counts = options.strict_counts;
    s.warning_count = r.warnings.size();
    s.error_count = r.errors.size();

    gate.reference_unusable =
        std::find(gate.warning_checks.begin(), gate.warning_checks.end(), "REFERENCE_UNUSABLE") != gate.warning_checks.end();
    gate.status = !gate.failed_checks.empty() ? "fail" : gate.reference_unusable ? "reference_unusable" : "pass";
    const bool candidate_files = std::all_of(r.files.begin(), r.files.end(),
                                             [](const ParityFileCheck& f) { return !counted(f) || f.native_exists; });
    gate.candidate_checks_passed = s.candidate_validations_ok && s.annotation_dialogues_match &&
                                   s.script_dialogues_match && candidate_files && gate.failed_checks.empty();
    r.ok = gate.failed_checks.empty();
    r.native_work_dir = core::utf8_lossy(options.native_work_dir.string());
    r.python_work_dir = core::utf8_lossy(options.python_work_dir.string());
    return r;
}

Status run_parity_audit(ParityAuditArgs args) {
    ParityOptions options;
    options.recall_min = args.recall_min;
    options.native_work_dir = args.native_work_dir;
    options.python_work_dir = args.python_work_dir;
    options.strict_counts = args.strict_counts;
    auto report = compare_parity_work_dirs(options);
    if (!report) return std::unexpected(report.error());
    if (args.out) {
        if (auto written = core::atomic_write_json(*args.out, report->to_json()); !written)
            return std::unexpected(written.error());
    }
    if (args.markdown) {
        if (auto written = core::atomic_write(*args.markdown, render_parity_markdown(*report)); !written)
            return std::unexpected(written.error());
    }
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    const auto join = [](const std::vector<std::string>& codes) {
        std::string out;
        for (const auto& code : codes) out += (out.empty() ? "" : ",") + code;
        return out;
    };
    const auto& s = report->summary;
    core::print_line(fmt::format("parity audit: {}", report->ok ? "ok" : "failed"));
    core::print_line(fmt::format("  gate={}", report->gate.status));
    core::print_line(fmt::format("  required_files_ok={} validations_ok={} annotation_dialogues_match={} "
                                 "script_dialogues_match={}",
                                 flag(s.required_files_ok), flag(s.validations_ok), flag(s.annotation_dialogues_match),
                                 flag(s.script_dialogues_match)));
    core::print_line(fmt::format("  errors={} warnings={}", s.error_count, s.warning_count));
    if (!report->gate.failed_checks.empty()) core::print_line("  failed_checks=" + join(report->gate.failed_checks));
    if (!report->gate.warning_checks.empty()) core::print_line("  warning_checks=" + join(report->gate.warning_checks));
    for (const auto& e : report->errors) core::print_line("  error: " + terminal_safe(e));
    for (const auto& w : report->warnings) core::print_line("  warning: " + terminal_safe(w));
    if (!report->ok) return core::fail_message("parity audit failed");
    return {};
}

}  // namespace velmora::cli
