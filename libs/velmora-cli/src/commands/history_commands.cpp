// `record-run`, `history` and `progress`: the run history both programs keep, and where a run stands.
#include <fmt/format.h>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/commands/history_view.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/number.hpp"
#include "velmora/runtime/progress.hpp"
#include "velmora/runtime/run_history.hpp"
#include "velmora/runtime/run_record.hpp"

namespace velmora::cli {

using core::Json;
using core::print_line;

namespace {

// Used both as the cut-off and as the padding width, so short and long names fill the same column.
constexpr std::size_t kVideoNameChars = 25;

// A missing key, null or a number stored as text all give 0.0, so one damaged record does not stop
// the listing.
double number_or_zero(const Json& run, const char* key) {
    const auto it = run.find(key);
    return it != run.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Formats the runs in the order given and numbers them from 1. The limit caps how many are shown:
// with 5 runs and limit 3 the lines cover runs 1 to 3, and limit 0 leaves just the heading.
std::vector<std::string> run_history_lines(const fs::path& file, const std::vector<Json>& runs, std::uint64_t limit) {
    std::vector<std::string> lines{"Run history: " + path_text(file)};
    if (runs.empty()) {
        lines.emplace_back("(empty)");
        return lines;
    }
    for (std::size_t i = 0; i < runs.size() && i < limit; ++i) {
        const Json& run = runs[i];
        // Fields of a file anyone may have edited: shown with control characters escaped.
        const auto field = [&](std::string_view key) { return core::terminal_text(json_field_text(run, key)); };
        std::string video = field("video_name");
        // Records without a video name fall back to the video field.
        if (video.empty()) video = field("video");
        // The number, status, name and cost are padded to fixed widths, so a cost of 12.5 appears
        // as 12.50 with two blanks before it.
        lines.push_back(fmt::format("{}. {} {} ¥{} {}", pad_left(std::to_string(i + 1), 2), pad_right(field("status"), 7),
                                    pad_right(core::truncate_display(video, kVideoNameChars), kVideoNameChars),
                                    pad_left(core::format_fixed(number_or_zero(run, "cost_cny"), 2), 7),
                                    field("finished_at")));
        // The output folder gets its own indented line, and only when the record has one.
        if (const std::string output = field("output_dir"); !output.empty()) lines.push_back("    " + output);
    }
    return lines;
}

// An explicit code wins even if it disagrees with the status. Without one, exactly "failed" gives
// 1 and any other status gives 0.
std::int32_t recorded_returncode(std::string_view status, std::optional<std::int32_t> returncode) {
    if (returncode) return *returncode;
    return status == "failed" ? 1 : 0;
}

Status run_record_run(RecordRunArgs args) {
    const fs::path history = args.runs_file.value_or(runtime::default_history_path());
    runtime::RunOutcome outcome;
    // Must come before the next line, which moves args.status away; in the other order the code
    // could be derived from an emptied string.
    outcome.returncode = recorded_returncode(args.status, args.returncode);
    outcome.status = std::move(args.status);
    outcome.video = std::move(args.video);
    outcome.error = std::move(args.error);
    auto record = runtime::build_run_record(args.work_dir, outcome);
    if (!record) return std::unexpected(record.error());
    auto stored = runtime::append_run_record(std::move(*record), history);
    if (!stored) return std::unexpected(stored.error());
    // The run id is read from the record that the append returned, not from the one handed in,
    // which has been moved from.
    print_line(fmt::format("run recorded: {} -> {}", json_field_text(*stored, "run_id"), path_text(history)));
    return {};
}

// Reads the given history file, or the default one that record-run also falls back to.
Status show_run_history(HistoryArgs args) {
    const fs::path history = args.runs_file.value_or(runtime::default_history_path());
    for (const auto& line : run_history_lines(history, runtime::list_runs(history), args.limit)) print_line(line);
    return {};
}

// Prints a single line from one snapshot and ends; it does not wait or poll. A snapshot that
// cannot be read is an error.
Status run_progress(WorkDirArgs args) {
    auto snapshot = runtime::read_progress(args.work_dir);
    if (!snapshot) return std::unexpected(snapshot.error());
    print_line(runtime::format_progress_line(*snapshot));
    return {};
}

}  // namespace velmora::cli
