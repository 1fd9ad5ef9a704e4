/*
 * Finishes the script in the work folder and then publishes the delivery. deliver_product first
 * decides whether the refined script may stay, then adds the notes about uncertain speech and
 * unknown speakers, reapplies the whole-episode locks and publishes last. Each step reads the
 * script file again, because the step before it may have rewritten it. Errors from reading,
 * writing, locking or publishing end the delivery, while a rejected refinement is only reported in
 * the result.
 */
#include "velmora/cli/process/product_delivery.hpp"

#include <fmt/format.h>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/speaker_resolve.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/pipeline_log.hpp"
#include "velmora/pipeline/annotate/speaker_labels.hpp"
#include "velmora/pipeline/render/asr_notes.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::cli {

namespace {

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// The size test comes first so that prefix and suffix cannot match overlapping characters of a
// line too short to hold both.
bool is_unknown_speaker_note(std::string_view line) {
    return line.size() >= kUnknownSpeakerNotePrefix.size() + kUnknownSpeakerNoteSuffix.size() &&
           line.starts_with(kUnknownSpeakerNotePrefix) && line.ends_with(kUnknownSpeakerNoteSuffix);
}

core::Result<std::string> read_script(const fs::path& path) { return core::read_text_file(path); }

// Leaves the file alone when a step changed nothing, so there is no needless rewrite.
core::Status write_if_changed(const fs::path& path, const std::string& before, const std::string& after) {
    if (before == after) return {};
    return core::atomic_write(path, after);
}

}  // namespace

// Puts one note with the count at the top, or none when count is 0. An existing note is removed
// first, so repeated calls replace it instead of stacking: a script noted with 5 and called again
// with 2 ends with only the note for 2. Line breaks at the very start are dropped in either case.
std::string unknown_speaker_note(std::string_view script, std::size_t count) {
    std::size_t start = 0;
    while (start < script.size() && is_line_break(script[start])) ++start;
    std::string_view rest = script.substr(start);
    const auto end = rest.find('\n');
    std::string_view first = rest.substr(0, end);
    // With CRLF endings the cut at the line feed leaves a carriage return behind, which would make
    // the suffix test fail.
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (is_unknown_speaker_note(first)) {
        // Counting starts right after the note text, so the loop swallows its own line ending and
        // the blank line that follows.
        std::size_t after = first.size();
        while (after < rest.size() && is_line_break(rest[after])) ++after;
        rest = rest.substr(after);
    }
    if (count == 0) return std::string(rest);
    return fmt::format("{}{}{}\n\n{}", kUnknownSpeakerNotePrefix, count, kUnknownSpeakerNoteSuffix, rest);
}

// Counts only lines from which a speaker can be extracted and whose speaker is a placeholder or
// not a line. Lines without a speaker field add nothing.
std::size_t count_unattributed_lines(std::string_view script) {
    std::size_t count = 0;
    for (const auto line : contracts::script_lines(script)) {
        const auto speaker = contracts::extract_speaker_from_line(line);
        if (speaker && pipeline::is_placeholder_or_not_a_line(*speaker)) ++count;
    }
    return count;
}

std::optional<std::string> layer3_rejection_reason(const core::Json& annotations, std::string_view script) {
    std::vector<std::string> source;
    for (const auto& d : contracts::extract_source_dialogues(contracts::json_list(annotations))) source.push_back(d.text);
    const auto refined = contracts::extract_script_dialogues(script);
    if (source.size() != refined.size())
        return fmt::format("台词行数不一致（标注源 {} 行，最终 {} 行）", source.size(), refined.size());
    for (std::size_t i = 0; i < source.size(); ++i)
        if (source[i] != refined[i]) return fmt::format("第 {} 行台词文本不一致", i + 1);
    return std::nullopt;
}

core::Result<ProductDelivery> deliver_product(const DeliveryLayout& layout, std::string_view pre_layer3_script,
                                              const std::function<void()>& before_publication) {
    const fs::path& work_dir = layout.work_dir;
    // The working copy has the same file name as the published script but lies in the work folder,
    // so all edits happen there before publication.
    const fs::path script_path = work_dir / layout.final_script.filename();
    auto annotations = core::read_json_checked(work_dir / "shot_annotations.json");
    if (!annotations) return std::unexpected(annotations.error());
    if (!annotations->is_array())
        return std::unexpected(core::json_shape_error(work_dir / "shot_annotations.json", "expected a JSON array"));
    auto script = read_script(script_path);
    if (!script) return std::unexpected(script.error());

    ProductDelivery out;
    out.rejection_reason = layer3_rejection_reason(*annotations, *script);
    if (out.rejection_reason) {
        // Puts back the text from before refinement. The notes below are then added to this
        // restored version.
        if (auto written = core::atomic_write(script_path, pre_layer3_script); !written) return std::unexpected(written.error());
        core::warn_stage(work_dir, fmt::format("Layer 3 改动被拒绝，原因: {}", *out.rejection_reason));
    }

    auto uncertainty = pipeline::mark_asr_uncertain_spans(work_dir);
    if (!uncertainty) return std::unexpected(uncertainty.error());
    if (!uncertainty->texts.empty() || !uncertainty->shot_ids.empty()) {
        auto current = read_script(script_path);
        if (!current) return std::unexpected(current.error());
        const std::string noted = pipeline::insert_asr_uncertainty_notes(*current, *uncertainty);
        if (auto written = write_if_changed(script_path, *current, noted); !written) return std::unexpected(written.error());
        core::print_line(fmt::format("[export/native] asr uncertain spans marked: {} span(s), {} shot(s)",
                                     uncertainty->spans.size(), uncertainty->shot_ids.size()));
    }

    // The note is handled only when the Layer 1 speakers were judged unreliable. Even with n at 0
    // the call matters, because it removes a note left by an earlier pass.
    if (layer1_speakers_unreliable(work_dir)) {
        auto current = read_script(script_path);
        if (!current) return std::unexpected(current.error());
        const std::size_t n = count_unattributed_lines(*current);
        const std::string noted = unknown_speaker_note(*current, n);
        if (auto written = write_if_changed(script_path, *current, noted); !written) return std::unexpected(written.error());
        if (n > 0) core::print_line(fmt::format("[export/native] 还有 {} 句台词没认出是谁讲的，已在剧本开头标注", n));
        else core::print_line("[export/native] 补漏后剩下的都被后面几步认出来了，不加提示行");
    }

    if (auto locks = pipeline::reapply_whole_episode_locks(work_dir); !locks) return std::unexpected(locks.error());
    // Called at the last point before files are published, after every step that could still stop
    // the delivery. An empty function is skipped.
    if (before_publication) before_publication();
    auto published = publish_delivery(layout);
    if (!published) return std::unexpected(published.error());
    out.final_script = published->final_script;
    out.storyboard = published->storyboard;
    return out;
}

}  // namespace velmora::cli
