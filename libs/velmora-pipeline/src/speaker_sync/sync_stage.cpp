/*
 * Carries speaker names from the refined script markdown back into dialogue_resolved.json by
 * matching script lines to annotated dialogues in order. Whole-episode locks are reapplied first,
 * and their ids go to the pairing step along with the rows. Noop and skipped runs still write a
 * report, while read, check and write failures return an error instead. When something changed,
 * the order is backup, protected-field check, row write, breakdown CSV, report.
 */
#include "velmora/pipeline/speaker_sync/speaker_sync.hpp"

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_map/dialogue_rows.hpp"
#include "velmora/pipeline/common/stage_io.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"
#include "velmora/pipeline/render/render.hpp"
#include "velmora/pipeline/roster_carry/roster_carry.hpp"
#include "velmora/pipeline/script/plan.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

// Passing an error_code means a failed query reads as "not a regular file" instead of throwing.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

core::Result<SpeakerSyncOutcome> sync_refined_speakers(const fs::path& work_dir) {
    // Must precede load_dialogue_resolved below, so that whatever this step changes on disk is in
    // the rows read there.
    if (auto reapplied = reapply_whole_episode_locks(work_dir); !reapplied) return core::fail(reapplied.error());
    std::set<std::string> locked_ids;
    for (const auto& [id, name] : load_whole_episode_locks(work_dir)) locked_ids.insert(id);

    SpeakerSyncReport report;
    // Moves report away, so a call has to be the last use of it; fields filled in before the call,
    // such as the line counts, are kept.
    auto finish = [&](std::string status, std::string reason) {
        report.status = std::move(status);
        report.reason = std::move(reason);
        return write_speaker_sync_report(work_dir, std::move(report));
    };
    const fs::path annotations_path = work_dir / "shot_annotations.json";
    const fs::path resolved_path = work_dir / "dialogue_resolved.json";
    if (!is_regular(annotations_path)) return finish("noop", "shot_annotations.json 不存在");
    if (!is_regular(resolved_path)) return finish("noop", "dialogue_resolved.json 不存在");
    auto script_path = find_script_markdown(work_dir, std::nullopt);
    if (!script_path) return finish("noop", fmt::format("找不到 {}", default_script_filename(work_dir)));
    report.script = core::utf8_lossy(script_path->filename().string());

    auto script_text = core::read_text_file(*script_path);
    if (!script_text) return core::fail(script_text.error());
    auto annotations = read_json_list(annotations_path);
    if (!annotations) return core::fail(annotations.error());
    auto loaded = load_dialogue_resolved(work_dir);
    if (!loaded) return core::fail(loaded.error());

    const auto script = collect_script_speaker_lines(*script_text);
    const auto sources = contracts::extract_source_dialogues(*annotations);
    report.script_dialogue_lines = script.size();
    report.source_dialogues = sources.size();
    // Order is the only link between the lists: with 10 script lines and 9 dialogues, one extra
    // line could shift each later name onto the wrong row.
    if (script.size() != sources.size())
        return finish("skipped",
                      fmt::format("剧本台词行 {} ≠ 标注台词 {}，无法按顺序对齐", script.size(), sources.size()));

    // Edits go to a copy because *loaded is the baseline for the protected-field check.
    std::vector<OrderedJson> rows = *loaded;
    pair_script_speakers(script, sources, rows, locked_ids, report);
    if (report.changes.empty()) return finish("noop", "精修没有把任何占位符改成具名，无需写回");

    // Taken before the check, so a rejected edit leaves a backup behind but dialogue_resolved.json
    // is not rewritten.
    auto backup = backup_dialogue_resolved(work_dir);
    if (!backup) return core::fail(backup.error());
    report.backup = relative_display_path(work_dir, *backup);
    if (auto st = check_protected_dialogue_fields(*loaded, rows); !st) return core::fail(st.error());
    if (auto st = write_dialogue_resolved(work_dir, rows); !st) return core::fail(st.error());
    if (is_regular(work_dir / "structured_data" / "shots.json")) {
        if (auto csv = write_breakdown_csv(work_dir); !csv) return core::fail(csv.error());
        report.breakdown_csv = "regenerated";
    } else {
        report.breakdown_csv = "skipped: structured_data/shots.json missing";
    }
    report.status = "applied";
    report.reason.reset();
    return write_speaker_sync_report(work_dir, std::move(report));
}

}  // namespace velmora::pipeline
