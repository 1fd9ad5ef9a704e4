/*
 * Judges a Layer 1 quality report and, when asked to recover, reruns the weak shots in up to two
 * phases. The first resends small batches that contain degraded shots; if the report is still
 * dirty, the second sends single shots while the billing budget allows. After each phase the new
 * annotations are merged over the old ones by shot id, the scene state and quality report are
 * rebuilt, and the caller's outputs are replaced, so the second phase works from the first one's
 * result. At the end, remaining degradation is an error, while speakers still unknown only produce
 * a message.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/layer1.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/analysis/analysis.hpp"
#include "velmora/pipeline/annotate/annotate.hpp"
#include "velmora/pipeline/scene_state/scene_state.hpp"
#include "velmora/pipeline/script/plan.hpp"
#include "velmora/pipeline/subtitle_filter/subtitle_filter.hpp"

namespace velmora::cli {

using core::Json;
using core::VelmoraError;

namespace {

// The pointer refers into the given object, so it holds only while that object lives and is not
// changed. Null stands for both a missing key and a value that is not an object.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An id that is not a string counts as no id, which keeps the entry out of every lookup by shot.
std::optional<std::string> shot_id_of(const Json& value) {
    const Json* id = member(value, "shot_id");
    if (!id || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

bool is_degraded(const Json& annotation) {
    const Json* flag = member(annotation, "_degraded");
    return flag && flag->is_boolean() && flag->get<bool>();
}

// Counts the dialogue lines whose speaker is still the pending marker. The number both selects
// shots for the second phase and sets their order.
std::size_t pending_speaker_count(const Json& annotation) {
    const Json* dialogue = member(annotation, "dialogue");
    if (!dialogue || !dialogue->is_array()) return 0;
    std::size_t n = 0;
    for (const auto& line : *dialogue) {
        const Json* speaker = member(line, "speaker");
        if (speaker && speaker->is_string() && speaker->get_ref<const std::string&>() == pipeline::kPendingSpeaker) ++n;
    }
    return n;
}

// Integers are printed as stored; a missing or non-numeric value reads as 0 in the summary.
std::string ratio_text(const Json& report, const char* key) {
    const Json* v = member(report, key);
    if (!v || !v->is_number()) return "0";
    if (v->is_number_integer()) return v->dump();
    return fmt::format("{}", v->get<double>());
}

core::Status ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(dir, ec));
    return {};
}

Json budget_json(const llm::RecoveryBudget& b) {
    return Json{{"asked", true},
                {"ratio", b.ratio},
                {"pay_cny", b.pay_cny},
                {"spent_cny", b.spent_cny},
                {"remaining_estimate_cny", b.remaining_estimate_cny},
                {"recovery_budget_cny", b.recovery_budget_cny},
                {"max_recovery_shots", b.max_recovery_shots}};
}

}  // namespace

// A report without a readable status counts as dirty, so a damaged report cannot pass the gate.
bool layer1_is_dirty(const Json& report) {
    const Json* status = member(report, "status");
    if (!status || !status->is_string()) return true;
    return status->get_ref<const std::string&>() == "dirty";
}

// Tells dirt caused by degraded shots from dirt caused by unknown speakers alone. It is false for
// a dirty report only when the degraded ratio is under its limit and the unknown-speaker ratio has
// reached its own. If either number is missing the cause cannot be shown, and the answer is true.
bool layer1_degradation_dirty(const Json& report) {
    if (!layer1_is_dirty(report)) return false;
    const Json* degraded = member(report, "degraded_ratio");
    const Json* unknown = member(report, "unknown_speaker_ratio");
    if (!degraded || !degraded->is_number() || !unknown || !unknown->is_number()) return true;
    return !(degraded->get<double>() < pipeline::kDirtyDegradedRatio &&
             unknown->get<double>() >= pipeline::kDirtyUnknownSpeakerRatio);
}

std::string layer1_quality_summary(const Json& report) {
    const Json* status = member(report, "status");
    // Falls back to the same verdict layer1_is_dirty gives for a missing status, so log and
    // decision agree.
    const std::string status_text = status && status->is_string() ? status->get<std::string>() : "dirty";
    const Json* degraded = member(report, "degraded_shots");
    std::uint64_t degraded_shots = 0;
    // A negative or non-integer count is shown as 0 rather than being converted to a huge unsigned
    // number.
    if (degraded && degraded->is_number_integer() && degraded->get<std::int64_t>() >= 0)
        degraded_shots = degraded->get<std::uint64_t>();
    return fmt::format("status={} degraded_shots={} degraded_ratio={} unknown_speaker_ratio={}", status_text,
                       degraded_shots, ratio_text(report, "degraded_ratio"), ratio_text(report, "unknown_speaker_ratio"));
}

bool needs_targeted_recovery(const Json& annotation) {
    return is_degraded(annotation) || pending_speaker_count(annotation) > 0;
}

// Cuts all rows again with the given limits and keeps each batch that holds at least one degraded
// shot, along with its healthy neighbours. Shots that only have pending speakers do not select a
// batch here. Kept batches retain the index from the full cut: if batches 1 and 3 of five are hit,
// they stay 1 and 3, and their cache files are named accordingly.
std::vector<Layer1Batch> build_recovery_batches(const std::vector<Json>& rows, const fs::path& keyframes,
                                                const std::vector<Json>& annotations, double max_duration_s,
                                                std::size_t max_shots, std::size_t max_dialogues) {
    std::set<std::string> degraded;
    for (const auto& a : annotations)
        if (is_degraded(a))
            if (auto id = shot_id_of(a)) degraded.insert(*id);
    std::vector<Layer1Batch> kept;
    for (auto& batch : split_annotation_batches(rows, keyframes, max_duration_s, max_shots, max_dialogues)) {
        const bool hit = std::any_of(batch.shots.begin(), batch.shots.end(), [&](const Json& row) {
            const auto id = shot_id_of(row);
            return id && degraded.count(*id);
        });
        if (hit) kept.push_back(std::move(batch));
    }
    return kept;
}

// Makes one batch for each row whose annotation is degraded or has pending speakers, with the
// highest pending count first. The order matters because the budget can stop the run early, and
// whatever is at the end is then left out.
std::vector<Layer1Batch> build_targeted_recovery_batches(const std::vector<Json>& rows, const fs::path& keyframes,
                                                         const std::vector<Json>& annotations,
                                                         const std::vector<Json>& characters) {
    std::set<std::string> targets;
    std::map<std::string, std::size_t> rescue_count;
    for (const auto& a : annotations) {
        const auto id = shot_id_of(a);
        if (!id) continue;
        // If two annotations share an id, the later count wins, while the id remains a target if
        // either one needed recovery.
        rescue_count[*id] = pending_speaker_count(a);
        if (needs_targeted_recovery(a)) targets.insert(*id);
    }
    std::vector<const Json*> picked;
    for (const auto& row : rows) {
        const auto id = shot_id_of(row);
        // Walking the rows rather than the targets gives the sort a fixed starting order and drops
        // ids that have no row. The pointers refer into rows, which must stay unchanged until the
        // batches are built.
        if (id && targets.count(*id)) picked.push_back(&row);
    }
    auto count_of = [&](const Json* row) {
        // Dereferencing the id is valid because only rows with one were picked.
        const auto it = rescue_count.find(*shot_id_of(*row));
        return it == rescue_count.end() ? std::size_t{0} : it->second;
    };
    // Stable, so ties keep row order: counts of 1, 3 and 1 for the first three shots give second,
    // first, third. Degraded shots without pending lines come last.
    std::stable_sort(picked.begin(), picked.end(),
                     [&](const Json* a, const Json* b) { return count_of(a) > count_of(b); });
    std::vector<Layer1Batch> batches;
    for (const Json* row : picked) {
        Layer1Batch batch;
        batch.shots = {*row};
        batch.keyframes_dir = keyframes;
        // Numbered after sorting, so the index follows the priority order and has no gaps.
        batch.batch_index = batches.size();
        if (!characters.empty()) batch.characters = characters;
        batches.push_back(std::move(batch));
    }
    return batches;
}

// Lays recovered annotations over the current ones, rebuilds what depends on them and writes three
// files. The result has the length and order of current. The files are written one after another,
// so an error can leave the earlier ones updated; the caller's outputs change only once this has
// succeeded.
core::Result<Layer1Outputs> merge_recovered_annotations(const fs::path& work_dir, const std::vector<Json>& current,
                                                        const std::vector<Json>& recovered) {
    std::map<std::string, const Json*> by_id;
    std::set<std::string> scope;
    for (const auto& a : recovered) {
        if (auto id = shot_id_of(a)) {
            // A repeated id keeps the last annotation. The pointers refer into recovered, which
            // outlives the map.
            by_id[*id] = &a;
            scope.insert(*id);
        }
    }
    std::vector<Json> merged;
    merged.reserve(current.size());
    for (const auto& a : current) {
        const auto id = shot_id_of(a);
        // Entries without an id, or not recovered, stay as they were; a recovered id unknown to
        // current adds no entry.
        const auto it = id ? by_id.find(*id) : by_id.end();
        merged.push_back(it != by_id.end() ? *it->second : a);
    }
    // The whole list is passed in, with the recovered ids as the scope.
    auto build = pipeline::build_scene_state_scoped(merged, 3.0, scope);
    const auto counts = pipeline::filter_subtitle_dialogues(build.annotations);
    if (counts.kept + counts.moved > 0) core::print_line(pipeline::subtitle_filter_message(counts));
    Layer1Outputs out{std::move(build.annotations), Json()};
    // The gate comes after the subtitle filter, so the report measures the same annotations that
    // are written out.
    out.report = pipeline::layer1_quality_gate(out.annotations);
    if (auto ok = pipeline::write_shot_annotations(pipeline::shot_annotations_path(work_dir), out.annotations); !ok)
        return core::fail(std::move(ok.error()));
    if (auto ok = core::atomic_write_json(work_dir / "layer1_quality_report.json", out.report); !ok)
        return core::fail(std::move(ok.error()));
    if (auto ok = ensure_dir(work_dir / "structured_data"); !ok) return core::fail(std::move(ok.error()));
    if (auto ok = core::atomic_write_json(work_dir / "structured_data" / "scene_state.json", Json(build.scenes)); !ok)
        return core::fail(std::move(ok.error()));
    return out;
}

// Sizes the remaining work for the budget query: annotations, scenes and script chunks. The chunk
// count is at least 1, even when no scene was found.
RecoveryPlan estimate_recovery_plan(const std::vector<Json>& rows, const std::vector<Json>& annotations) {
    pipeline::ShotMap shots;
    for (const auto& row : rows)
        if (auto id = shot_id_of(row)) shots[*id] = row;
    const auto scenes = pipeline::group_by_scene(annotations, shots);
    const auto chunks = pipeline::scene_chunks(scenes, core::env_usize_or("PELLIX_SCRIPT_CHUNK_MAX_SHOTS", 60),
                                               core::env_usize_or("PELLIX_SCRIPT_CHUNK_MAX_DIALOGUES", 120));
    return RecoveryPlan{annotations.size(), scenes.size(), std::max<std::uint64_t>(chunks.size(), 1)};
}

// Has three outcomes: no budget applies, an error text, or a granted budget. Without a billing
// client or a non-blank hold id it is NoBudget, which the caller treats as no cap, not as a
// failure.
BudgetAnswer query_recovery_budget(const llm::LlmClient& client, const RecoveryPlan& plan) {
    auto billing = llm::BillingClient::from_llm_client(client);
    if (!billing) return NoBudget{};
    if (!*billing) return billing->error().display();
    const auto hold = core::env_text("VELMORA_CREDIT_HOLD_ID");
    if (!hold || core::is_blank(*hold)) return NoBudget{};
    auto answer = (*billing)->recovery_budget(std::string(core::trim_unicode(*hold)), plan.shots, plan.scenes,
                                              plan.script_segments);
    if (!answer) return answer.error().display();
    return *answer;
}

// Runs both phases and leaves the final annotations and report in outputs. It does not check first
// whether the report is dirty; that decision is the caller's. When recovery is switched off it
// fails at once, with the quality summary in the message.
core::Status run_layer1_recovery(const RecoveryInput& in, Layer1Outputs& outputs) {
    const fs::path& work = *in.work_dir;
    if (core::env_flag_off("PELLIX_LAYER1_DIRTY_RECOVERY", "on"))
        return core::fail_message(fmt::format("Layer 1 quality gate failed and recovery is disabled: {}",
                                              layer1_quality_summary(outputs.report)));
    // Copied now because the merges below replace outputs, and the recovery record needs the
    // starting report.
    const Json initial = outputs.report;

    // First phase: the batches around degraded shots, cut smaller and sent with a sharper image.
    const fs::path cache_recovery = work / "annotate_cache_recovery";
    if (auto ok = ensure_dir(cache_recovery); !ok) return ok;
    // A copy, so the changed image detail applies to both recovery phases but not to the caller's
    // context.
    BatchContext context = *in.context;
    context.image_detail = core::env_string_or("PELLIX_ANNOTATE_RECOVERY_IMAGE_DETAIL", "high");
    const double max_duration = std::max(core::env_f64_or("PELLIX_LAYER1_RECOVERY_MAX_DURATION_S", 180.0), 1.0);
    // The clamps keep each limit at 1 or more, so a setting of 0 or an oversized one still gives
    // workable batches.
    const std::size_t max_shots = std::clamp<std::uint64_t>(core::env_usize_or("PELLIX_LAYER1_RECOVERY_MAX_SHOTS", 4), 1, 25);
    const std::size_t max_dialogues =
        std::clamp<std::uint64_t>(core::env_usize_or("PELLIX_LAYER1_RECOVERY_MAX_DIALOGUES", 20), 1, 80);
    auto batches = build_recovery_batches(*in.rows, in.keyframes, outputs.annotations, max_duration, max_shots,
                                          max_dialogues);
    // Must come before the run, because the workers build the cache key and the request content
    // from the batch.
    attach_characters_to_batches(batches, *in.characters);
    core::print_line(fmt::format("[layer1/native] quality {} -> retrying with {} recovery batches (max_shots={}, "
                                 "max_dialogues={})",
                                 layer1_quality_summary(initial), batches.size(), max_shots, max_dialogues));
    auto recovered = run_layer1_batches(*in.calls, batches, cache_recovery, layer1_debug_dir(work, "recovery"), context,
                                        *in.usage, "recovery");
    if (!recovered) return core::fail(std::move(recovered.error()));
    auto merged = merge_recovered_annotations(work, outputs.annotations, *recovered);
    if (!merged) return core::fail(std::move(merged.error()));
    outputs = std::move(*merged);

    Json block{{"attempted", true},
               {"strategy", "split_batches"},
               {"initial_quality", initial},
               {"stage1_quality", outputs.report},
               {"batch_count", batches.size()},
               {"max_shots", max_shots},
               {"max_dialogues", max_dialogues},
               {"image_detail", context.image_detail}};

    // Second phase: one shot per request, most unknown speakers first, within the gateway's budget.
    bool budget_stopped = false;
    // Any dirty status leads here, including one caused by unknown speakers alone, which the first
    // phase does not target.
    if (layer1_is_dirty(outputs.report)) {
        const auto targets =
            build_targeted_recovery_batches(*in.rows, in.keyframes, outputs.annotations, *in.characters);
        if (!targets.empty()) {
            // Needs its own directory: indexes start again at 0, so both phases would otherwise
            // compete for names such as batch_000.json.
            const fs::path cache_strict = work / "annotate_cache_recovery_strict";
            if (auto ok = ensure_dir(cache_strict); !ok) return ok;
            core::print_line(fmt::format("[layer1/native] quality {} -> retrying {} targeted recovery shots",
                                         layer1_quality_summary(outputs.report), targets.size()));
            const RecoveryPlan plan = estimate_recovery_plan(*in.rows, outputs.annotations);
            Json budget{{"asked", false}};
            bool answered = false;
            std::size_t sent = 0;
            std::vector<Json> collected;
            // The budget is asked for again before each slice of up to four shots, since earlier
            // slices may have used some of it. With answers of 6, 1 and 0, the loop sends 4 shots,
            // then 1, and stops at 5.
            while (sent < targets.size()) {
                // Empty means no cap, which is how a NoBudget answer passes through; 0 means stop.
                std::optional<std::uint64_t> limit;
                const BudgetAnswer answer = query_recovery_budget(*in.calls->client, plan);
                if (const auto* granted = std::get_if<llm::RecoveryBudget>(&answer)) {
                    budget = budget_json(*granted);
                    answered = true;
                    limit = granted->max_recovery_shots;
                } else if (const auto* error = std::get_if<std::string>(&answer)) {
                    // An error before any granted answer lets the slice run without a cap, and the
                    // next round asks again. Once a budget has been granted, an error stops the
                    // phase, because the amount left is no longer known.
                    if (!answered) {
                        core::eprint_line(
                            fmt::format("[layer1/native] warning: 补漏预算问不到（{}），本次不设上限", *error));
                        budget = Json{{"asked", true}, {"error", *error}};
                    } else {
                        core::eprint_line(
                            fmt::format("[layer1/native] warning: 补漏预算中途问不到（{}），停在第 {} 个镜头", *error, sent));
                        // Added to the last granted budget, so the report shows both the figures
                        // and why the queries ended.
                        budget["interrupted"] = *error;
                        limit = 0;
                    }
                }
                if (limit && *limit == 0) {
                    core::print_line(fmt::format("[layer1/native] 补漏预算已用完，停在第 {} 个镜头（共 {} 个，不算失败）",
                                                 sent, targets.size()));
                    budget_stopped = true;
                    break;
                }
                std::size_t size = std::min<std::size_t>(4, targets.size() - sent);
                // The limit is not 0 at this point, so the slice holds at least one shot and the
                // loop always advances.
                if (limit) size = std::min<std::uint64_t>(size, *limit);
                // The copies keep their index within targets, so a second slice starting at 4 uses
                // batch_004.json and does not overwrite the first slice's files.
                const std::vector<Layer1Batch> slice(targets.begin() + static_cast<std::ptrdiff_t>(sent),
                                                     targets.begin() + static_cast<std::ptrdiff_t>(sent + size));
                auto part = run_layer1_batches(*in.calls, slice, cache_strict, layer1_debug_dir(work, "recovery-strict"),
                                               context, *in.usage, "recovery-strict");
                if (!part) return core::fail(std::move(part.error()));
                for (auto& a : *part) collected.push_back(std::move(a));
                sent += size;
            }
            // Runs after an early stop too; shots that were not reached keep their first-phase
            // annotations.
            auto strict = merge_recovered_annotations(work, outputs.annotations, collected);
            if (!strict) return core::fail(std::move(strict.error()));
            outputs = std::move(*strict);
            // batch_count is the number of shots wanted and batches_run the number sent, so the
            // difference shows what the budget cut off.
            block["stage2"] = Json{{"attempted", true},
                                   {"strategy", "targeted_single_shot_by_rescue_count"},
                                   {"batch_count", targets.size()},
                                   {"batches_run", sent},
                                   {"budget_limited", budget_stopped},
                                   {"budget", budget},
                                   {"quality", outputs.report}};
        }
    }

    // Attached last because each merge builds a new report. The file is then written again, as the
    // merge's version lacks this block.
    if (outputs.report.is_object()) outputs.report["recovery"] = block;
    if (auto ok = core::atomic_write_json(work / "layer1_quality_report.json", outputs.report); !ok) return ok;
    const std::string summary = layer1_quality_summary(outputs.report);
    // Stopping on the budget does not excuse degradation: this error is returned either way, and
    // the stop only changes the wording of the message below.
    if (layer1_degradation_dirty(outputs.report))
        return core::fail_message(fmt::format("Layer 1 quality gate failed after recovery: {}", summary));
    if (layer1_is_dirty(outputs.report)) {
        core::print_line(budget_stopped
                             ? fmt::format("[layer1/native] 质量仍未达标（{}），但停下的原因是补漏预算用完，按不失败处理", summary)
                             : fmt::format("[layer1/native] 补漏后说话人仍未认全（{}），按 2026-09-21 需求卡继续交货", summary));
    }
    return {};
}

}  // namespace velmora::cli
