// validate-annotations and validate-script: the verdict and its counts on standard output, then a
// fixed failure message so the exit code tells the result. Nothing is read from settings or written.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/eval/script_name.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"

namespace velmora::cli {

using core::Json;

namespace {

// Passes read errors on unchanged and turns any other top-level type into a shape error that names
// the type found, so callers can iterate the result as an array.
core::Result<Json> read_array(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_array())
        return core::fail(core::json_shape_error(path, "expected a JSON array, found " + core::json_type_name(*doc)));
    return std::move(*doc);
}

}  // namespace

Status run_validate_annotations(ValidateAnnotationsArgs args) {
    // Explicit paths win over the defaults, and each default is used on its own: giving only the
    // input still takes the output from the work directory.
    const fs::path input = args.input.value_or(args.work_dir / "structured_data" / "aligned_data.json");
    const fs::path output = args.output.value_or(args.work_dir / "shot_annotations.json");
    auto rows = read_array(input);
    if (!rows) return core::fail(std::move(rows.error()));
    // Unlike the input, this document is not required to be an array here; whatever was parsed
    // goes to the validator, which judges its shape.
    auto annotations = core::read_json_checked(output);
    if (!annotations) return core::fail(std::move(annotations.error()));

    const std::vector<Json> shots(rows->begin(), rows->end());
    const auto report = contracts::validate_annotation_output(shots, *annotations);
    const auto& s = report.stats;
    // The counts are printed before the verdict becomes a return value, so a failed validation
    // still shows why it failed. An unreadable file returns earlier and prints none of these
    // lines.
    core::print_line(fmt::format("annotation validation: {}", report.ok ? "ok" : "failed"));
    core::print_line(fmt::format("  shots: {} -> {} ({})", s.shot_in, s.shot_out, s.shot_coverage));
    core::print_line(fmt::format("  dialogues: {}/{} recalled ({})", s.dialogue_matched, s.dialogue_in, s.dialogue_recall));
    core::print_line(fmt::format("  missing={} hallucinated={} schema_errors={}", s.dialogue_missing,
                                 s.dialogue_hallucinated, s.schema_errors));
    // The three lists are printed only when they have entries, each joined onto one line.
    if (!report.warnings.empty()) core::print_line(fmt::format("  warnings: {}", fmt::join(report.warnings, "; ")));
    if (!report.errors.empty()) core::print_line(fmt::format("  errors: {}", fmt::join(report.errors, "; ")));
    if (!report.error_codes.empty()) core::print_line(fmt::format("  error_codes: {}", fmt::join(report.error_codes, ",")));
    if (!report.ok) return core::fail_message("annotation validation failed");
    return {};
}

Status run_validate_script(ValidateScriptArgs args) {
    // The annotations come first: a bad document fails even when there is no script.
    auto annotations = read_array(args.work_dir / "shot_annotations.json");
    if (!annotations) return core::fail(std::move(annotations.error()));
    // The default name follows the work directory: "drama_output" is expected to hold
    // "drama+拉片.md".
    const fs::path script = args.script.value_or(args.work_dir / work_dir_script_name(args.work_dir, ""));
    auto text = core::read_text_file(script);
    if (!text) return core::fail(std::move(text.error()));

    const std::vector<Json> list(annotations->begin(), annotations->end());
    // The recall threshold is handed to the validator, and its ok flag alone decides the outcome
    // below; nothing here compares the recall again.
    const auto report = contracts::validate_annotations_script(list, *text, args.recall_min);
    core::print_line(fmt::format("script validation: {}", report.ok ? "ok" : "failed"));
    // Recall is a fraction and is shown as a percentage: 7 of 8 lines matched, 0.875, reads 87.50%
    // (7/8).
    core::print_line(fmt::format("  recall: {}% ({}/{})", core::format_fixed(report.recall * 100.0, 2),
                                 report.matched_count, report.source_total));
    core::print_line(fmt::format("  missing={} suspected_added={} garbage={} forbidden_speaker={} meta_leak={}",
                                 report.missing_count, report.hallucinated_count, report.garbage_count,
                                 report.forbidden_speaker_count, report.meta_leak_count));
    core::print_line(fmt::format("  summary: {}", report.summary));
    // The fixed message leaves the details to the lines already printed and makes the command
    // fail.
    if (!report.ok) return core::fail_message("script validation failed");
    return {};
}

}  // namespace velmora::cli
