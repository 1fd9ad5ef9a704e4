#include "velmora/cli/stages/speaker_resolve.hpp"

#include <cmath>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/pipeline_log.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/gateway.hpp"
#include "velmora/pipeline/annotate/speaker_labels.hpp"
#include "velmora/pipeline/speaker_resolver/alias_table.hpp"
#include "velmora/pipeline/speaker_resolver/markers.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"
#include "velmora/pipeline/speaker_resolver/resolver.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::cli {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kLastSpeakerTag = "scene_continuity:last_speaker";
constexpr std::string_view kUnknown = "[待确认]";

void say(const fs::path& work_dir, const std::string& text) {
    core::print_line(text);
    core::append_pipeline_log_or_warn(work_dir, text);
}

std::string trimmed_nonblank_or_unknown(const Json& object, const char* key) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) {
            auto text = core::trim_unicode(it->get_ref<const std::string&>());
            if (!text.empty()) return std::string(text);
        }
    }
    return std::string(kUnknown);
}

// Dialogue id → the annotation's speaker; the first line of an id wins.
core::Result<std::map<std::string, std::string>> annotation_speakers(const fs::path& work_dir) {
    std::map<std::string, std::string> lookup;
    auto doc = core::read_json_optional(work_dir / "shot_annotations.json");
    if (!doc) return core::fail(doc.error());
    if (!*doc) return lookup;
    if (!(*doc)->is_array())
        return core::fail(core::json_shape_error(work_dir / "shot_annotations.json",
                                                 "expected an array of shot annotations, found " +
                                                     core::json_type_name(**doc)));
    for (const auto& shot : **doc) {
        if (!shot.is_object()) continue;
        auto lines = shot.find("dialogue");
        if (lines == shot.end() || !lines->is_array()) continue;
        std::string shot_id;
        if (auto id = shot.find("shot_id"); id != shot.end() && id->is_string())
            shot_id = std::string(core::trim_unicode(id->get_ref<const std::string&>()));
        for (std::size_t i = 0; i < lines->size(); ++i) {
            const auto& line = (*lines)[i];
            lookup.emplace(pipeline::resolved_dialogue_id(line, shot_id, i),
                           trimmed_nonblank_or_unknown(line, "speaker"));
        }
    }
    return lookup;
}

bool qualifies(const core::OrderedJson& row) {
    if (!row.is_object()) return false;
    auto review = row.find("needs_review");
    if (review == row.end() || !review->is_boolean() || !review->get<bool>()) return false;
    auto evidence = row.find("evidence");
    return evidence != row.end() && evidence->is_array() && evidence->size() == 1 && (*evidence)[0].is_string() &&
           (*evidence)[0].get_ref<const std::string&>() == kLastSpeakerTag;
}

// Counts of the report over rewritten rows; originally_unknown is only the divisor here.
void recount(core::OrderedJson& report, const std::vector<core::OrderedJson>& rows) {
    std::uint64_t unknown_originals = 0, resolved = 0, still_unknown = 0;
    std::map<std::string, std::uint64_t> distribution;
    for (const auto& row : rows) {
        const core::OrderedJson* original = nullptr;
        const core::OrderedJson* speaker = nullptr;
        if (row.is_object()) {
            if (auto it = row.find("original_speaker"); it != row.end()) original = &*it;
            if (auto it = row.find("speaker_resolved"); it != row.end()) speaker = &*it;
        }
        const bool speaker_is_text = speaker && speaker->is_string();
        const std::string name = speaker_is_text ? speaker->get<std::string>() : std::string();
        const bool original_unknown = original && original->is_string() && original->get<std::string>() == kUnknown;
        if (original_unknown) {
            ++unknown_originals;
            if (name != kUnknown || !speaker_is_text) ++resolved;
        }
        if (speaker_is_text && name == kUnknown) ++still_unknown;
        ++distribution[name];
    }
    const double rate =
        unknown_originals == 0 ? 0.0 : core::round_half_away(static_cast<double>(resolved) / unknown_originals, 3);
    Json sorted = Json::object();
    for (const auto& [name, count] : distribution) sorted[name] = count;
    report["resolved_count"] = resolved;
    report["still_unknown"] = still_unknown;
    report["resolution_rate"] = rate;
    report["speaker_distribution"] = core::OrderedJson::parse(sorted.dump());
}

core::Status revert_guesses(const fs::path& work_dir) {
    const auto rows_path = work_dir / pipeline::kDialogueResolvedFile;
    auto doc = core::read_json_optional(rows_path);
    if (!doc) return core::fail(doc.error());
    if (!*doc) return {};
    auto rows = pipeline::read_resolved_rows(rows_path);
    if (!rows) return core::fail(rows.error());

    std::optional<std::map<std::string, std::string>> lookup;
    std::uint64_t changed = 0;
    for (auto& row : *rows) {
        if (!qualifies(row)) continue;
        std::optional<std::string> candidate;
        auto original = row.find("original_speaker");
        if (original != row.end() && original->is_string()) {
            auto text = core::trim_unicode(original->get_ref<const std::string&>());
            if (!text.empty()) candidate = std::string(text);
        }
        if (!candidate && original == row.end() && !lookup) {
            auto built = annotation_speakers(work_dir);
            if (!built) return core::fail(built.error());
            lookup = std::move(*built);
        }
        if (!candidate && lookup) {
            auto id = row.find("dialogue_id");
            if (id != row.end() && id->is_string()) {
                if (auto hit = lookup->find(id->get<std::string>()); hit != lookup->end()) candidate = hit->second;
            }
        }
        std::string name = candidate.value_or(std::string(kUnknown));
        // A generic label such as 角色B names nobody.
        if (pipeline::is_placeholder_speaker(name) && !pipeline::is_placeholder_or_not_a_line(name))
            name = std::string(kUnknown);
        auto current = row.find("speaker_resolved");
        if (current != row.end() && current->is_string() && current->get_ref<const std::string&>() == name) continue;
        row["speaker_resolved"] = name;
        ++changed;
    }
    if (changed == 0) return {};
    if (auto written = pipeline::write_resolved_rows(rows_path, *rows); !written) return written;

    const auto report_path = work_dir / pipeline::kSpeakerResolutionReportFile;
    auto report_doc = core::read_json_optional(report_path);
    if (!report_doc) return core::fail(report_doc.error());
    if (*report_doc) {
        auto report = core::read_json_checked_ordered(report_path);
        if (!report) return core::fail(report.error());
        if (report->is_object()) recount(*report, *rows);
        if (auto written = core::atomic_write_json(report_path, *report); !written) return written;
    }
    say(work_dir, fmt::format("[speaker-resolve] {} 句只凭「上一句是谁说的」猜出来的说话人已退回，不写回具名", changed));
    return {};
}

bool whole_episode_offered() {
    auto client = llm::llm_client_for_provider("openai");
    return client && llm::whole_episode_speaker_enabled(*client);
}

}  // namespace

bool layer1_speakers_unreliable(const fs::path& work_dir) {
    auto doc = core::read_json_optional(work_dir / "layer1_quality_report.json");
    if (!doc || !*doc || !(*doc)->is_object()) return false;
    auto ratio = (*doc)->find("unknown_speaker_ratio");
    if (ratio == (*doc)->end() || !ratio->is_number()) return false;
    const double value = ratio->get<double>();
    return !std::isnan(value) && value >= 0.5;
}

void revert_last_speaker_guesses(const fs::path& work_dir) {
    if (auto reverted = revert_guesses(work_dir); !reverted) {
        const auto text = fmt::format("[speaker-resolve] warning: 低把握赋名退回失败，这一集可能带着硬猜的名字交付: {}",
                                      reverted.error().display());
        core::eprint_line(text);
        core::append_pipeline_log_or_warn(work_dir, text);
    }
}

core::Result<fs::path> resolve_speakers(const fs::path& work_dir) {
    if (whole_episode_offered()) {
        if (pipeline::identify_whole_episode_speakers(work_dir)) return work_dir / pipeline::kDialogueResolvedFile;
        say(work_dir, "[speaker-resolve] 整集认人没有写成，退回现在的做法");
    }
    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(layout.error());
    const auto markers = pipeline::MarkerConfig::load(layout->resource_root / "speaker_profiles");
    auto path = pipeline::load_speaker_context(work_dir, markers);
    if (!path) return path;
    if (layer1_speakers_unreliable(work_dir)) revert_last_speaker_guesses(work_dir);
    return path;
}

void auto_run_speaker_resolver(const fs::path& work_dir) {
    std::error_code ec;
    const bool present = fs::exists(work_dir / pipeline::kDialogueResolvedFile, ec) && !ec;
    if (present) return;
    if (auto resolved = resolve_speakers(work_dir); !resolved)
        core::eprint_line(fmt::format("[layer2] warning: speaker resolver auto-run failed: {}", resolved.error().display()));
}

Status run_speaker_resolve(WorkDirArgs args) {
    auto path = resolve_speakers(args.work_dir);
    if (!path) return core::fail(path.error());
    core::print_line(fmt::format("speaker resolution written: {}", core::utf8_lossy(path->native())));
    return {};
}

}  // namespace velmora::cli
