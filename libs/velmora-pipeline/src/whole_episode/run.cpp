/*
 * Runs the whole-episode speaker request from loading the lines to writing the names back. Lines
 * get their voice groups first, because the groups are a column of the instruction table; then the
 * picture sheets are made, checked against the size limits and sent with the instruction. A
 * failure that stops the run is logged, recorded as "fell_back" with the step it happened in, and
 * returned as false. Voice grouping, the saved copies of the instruction and the answer, and the
 * final merging of names may fail without stopping it.
 */
#include <chrono>
#include <fmt/format.h>
#include <set>
#include <type_traits>
#include <variant>

#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/pipeline_log.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/pipeline/voice_embed/voice_embed.hpp"
#include "velmora/pipeline/whole_episode/sheets.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kLogPrefix = "[speaker-resolve] ";

void log_line(const fs::path& work_dir, std::string_view text) {
    core::append_pipeline_log_or_warn(work_dir, fmt::format("{}{}", kLogPrefix, text));
}

// Only ASCII letters are folded, which is enough for the endings: "A.PNG" gives image/png. Any
// other ending, or none, is sent as image/jpeg.
std::string media_type_for(std::string_view name) {
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".webp")) return "image/webp";
    return "image/jpeg";
}

// Reads the link that Linux keeps to the running executable. Where it cannot be read, the library
// search is called without a program path.
std::optional<fs::path> running_program() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// Voice groups and embeddings for the lines, or the reason grouping is off.
std::expected<void, std::string> group_voices(const fs::path& work_dir, std::vector<llm::WholeEpisodeLine>& lines,
                                              LineEmbeddings& embeddings) {
    // The lines are changed only after the grouping has succeeded, so every error return leaves
    // them without groups and still fit for the request.
    const auto audio = work_dir / "audio.wav";
    std::error_code ec;
    if (!fs::exists(audio, ec)) return std::unexpected(std::string("没有 audio.wav"));
    auto layout = config::discover_project_layout();
    if (!layout) return std::unexpected(layout.error().display());
    const auto model = layout->resource_root / "campplus" / "campplus_cn_common.onnx";
    if (!fs::exists(model, ec)) return std::unexpected(std::string("没有 campplus/campplus_cn_common.onnx"));
    auto library = find_onnxruntime_library(layout->resource_root, running_program());
    if (!library) return std::unexpected(library.error());
    std::vector<VoiceSegment> segments;
    // One segment per line in the same order, so that result number i belongs to line i.
    for (const auto& line : lines) segments.push_back({line.start_s, line.end_s});
    const auto started = std::chrono::steady_clock::now();
    auto assigned = assign_voice_groups(audio, model, *library, segments);
    if (!assigned) return std::unexpected(assigned.error());
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Both sizes bound the loop: if fewer groups come back than there are lines, the remaining
    // lines keep an empty group.
    for (std::size_t i = 0; i < lines.size() && i < assigned->groups.size(); ++i) lines[i].voice_group = assigned->groups[i];
    for (std::size_t i = 0; i < embeddings.size() && i < assigned->embeddings.size(); ++i)
        embeddings[i] = assigned->embeddings[i];
    // Counts distinct groups for the log: lines in groups 1, 1, 2 and one without a group give 2.
    std::set<std::uint32_t> groups;
    for (const auto& line : lines) {
        if (line.voice_group) groups.insert(*line.voice_group);
    }
    const auto text = fmt::format("{}声音分组已启用 运算库={} 模型={} 句数={} 组数={} 耗时毫秒={}", kLogPrefix,
                                  core::utf8_lossy(library->native()), core::utf8_lossy(model.native()), lines.size(),
                                  groups.size(), spent);
    core::print_line(text);
    core::append_pipeline_log_or_warn(work_dir, text);
    return {};
}

std::string request_failure(std::string_view reason) {
    return fmt::format("整集认人请求没有用成，退回现在的做法: {}", reason);
}

}  // namespace

// The result of the write is dropped on purpose, so a status that cannot be stored does not change
// how the run ends. The file may then still hold an earlier status.
void write_whole_episode_status(const fs::path& work_dir, std::string_view status, std::string_view step,
                                std::string_view detail) {
    const Json doc{{"detail", detail}, {"rules_sha256", kWholeEpisodeRulesSha256}, {"status", status}, {"step", step}};
    (void)core::atomic_write_json(work_dir / kWholeEpisodeStatusFile, doc);
}

void record_whole_episode_fallback(const fs::path& work_dir, std::string_view step, std::string_view detail) {
    log_line(work_dir, detail);
    write_whole_episode_status(work_dir, "fell_back", step, detail);
}

void report_voice_grouping_off(const fs::path& work_dir, std::string_view reason) {
    const auto text = fmt::format("{}声音分组未启用: {}", kLogPrefix, reason);
    core::print_line(text);
    core::append_pipeline_log_or_warn(work_dir, text);
}

// Returns true only after the answer has been applied to the work folder. Each earlier exit goes
// through record_whole_episode_fallback, so a new exit should do the same or the status will not
// tell why the run ended.
bool identify_whole_episode_speakers(const fs::path& work_dir) {
    auto loaded = load_whole_episode_lines(work_dir);
    if (!loaded) {
        record_whole_episode_fallback(work_dir, "no_lines",
                                      "这一集没有台词或台词缺起止时间，填不出台词表，退回现在的做法");
        return false;
    }
    auto lines = std::move(*loaded);
    // One slot per line, whether or not grouping works, so converge_voice_group_names gets lists
    // of equal length in both cases.
    LineEmbeddings embeddings(lines.size());
    if (auto grouped = group_voices(work_dir, lines, embeddings); !grouped)
        report_voice_grouping_off(work_dir, grouped.error());

    // Must come after group_voices, since the rows print each line's group. The same string is
    // saved and sent.
    const auto instruction = build_whole_episode_instruction(lines);

    // Returns false itself, so that a caller can record the failure and leave in one statement.
    const auto sheets_failed = [&](std::string_view text) {
        record_whole_episode_fallback(work_dir, "sheets", fmt::format("整集图没有画成，退回现在的做法: {}", text));
        return false;
    };
    const auto video = core::env_text("VELMORA_WHOLE_EPISODE_VIDEO");
    if (!video) return sheets_failed("整集认人缺少片子路径");
    auto sheets = make_whole_episode_sheets(work_dir, *video, lines);
    if (!sheets) return sheets_failed(sheets.error().display());

    // Adds up the sizes of the files on disk. The images travel as base64, which is about a third
    // larger: 3,000,000 bytes become 4,000,000 characters. A total equal to the limit still
    // passes.
    std::uint64_t total = 0;
    for (const auto& image : *sheets) total += image.bytes;
    if (sheets->size() > kWholeEpisodeMaxImages || total > kWholeEpisodeMaxImageBytes) {
        record_whole_episode_fallback(
            work_dir, "too_big",
            fmt::format("整集图超过服务器上限（{} 张，{} 字节），退回现在的做法", sheets->size(), total));
        return false;
    }

    // Saved before the request goes out, so the text is at hand even when the request fails.
    if (auto saved = core::atomic_write(work_dir / kWholeEpisodeInstructionFile, instruction); !saved)
        log_line(work_dir, fmt::format("整集认人发出的说明文字没存下来: {}", saved.error().display()));

    auto client = llm::llm_client_for_provider("openai");
    if (!client) {
        // The number takes the place of the status that a failed request would report; no request
        // has been sent here or at the unreadable sheet below.
        record_whole_episode_fallback(work_dir, "request", request_failure("model 0"));
        return false;
    }
    std::vector<llm::WholeEpisodeImage> images;
    for (const auto& sheet : *sheets) {
        auto bytes = core::read_file_bytes(sheet.path);
        if (!bytes) {
            record_whole_episode_fallback(work_dir, "request", request_failure("model 0"));
            return false;
        }
        // Images keep the order of the sheet list, and each carries its file name.
        images.push_back({sheet.name, media_type_for(sheet.name), core::base64_encode(*bytes)});
    }
    const auto outcome = llm::request_whole_episode_speakers(*client, instruction, images, lines);
    std::string answer;
    // The visitor gives back the reason for a failure, or nothing on success; answer is filled
    // only in that one case. The last branch takes every remaining alternative, so a result type
    // added later would be reported as "unreadable" until it gets its own branch.
    std::optional<std::string> failed = std::visit(
        [&](const auto& result) -> std::optional<std::string> {
            using T = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<T, llm::WholeEpisodeCsv>) {
                answer = result.text;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, llm::WholeEpisodeTimeout>) {
                return std::string("timeout");
            } else if constexpr (std::is_same_v<T, llm::WholeEpisodeFailed>) {
                return fmt::format("model {}", result.status);
            } else {
                return std::string("unreadable");
            }
        },
        outcome);
    if (failed) {
        record_whole_episode_fallback(work_dir, "request", request_failure(*failed));
        return false;
    }

    // Stored before it is applied, so an answer that cannot be read is still there to look at.
    if (auto saved = core::atomic_write(work_dir / kWholeEpisodeAnswerFile, answer); !saved)
        log_line(work_dir, fmt::format("整集认人交回的表没存下来: {}", saved.error().display()));

    switch (apply_whole_episode_answer(work_dir, answer)) {
        case ApplyOutcome::Unreadable:
            record_whole_episode_fallback(work_dir, "unreadable", "整集回答读不出，退回现在的做法");
            return false;
        // The lines on disk no longer match the table that was sent. This shares the step
        // "no_lines" with an episode that had none to begin with, so only the detail text tells
        // them apart.
        case ApplyOutcome::LinesChanged:
            record_whole_episode_fallback(work_dir, "no_lines",
                                          "写回时这一集的台词和发出去的台词表对不上，退回现在的做法");
            return false;
        case ApplyOutcome::Applied:
            break;
    }

    // The names are already applied at this point. A failure is only logged, and the run still
    // ends as "applied".
    auto converged = converge_voice_group_names(work_dir, lines, embeddings);
    if (!converged)
        log_line(work_dir, fmt::format("同一声音的名字没收敛成: {}", converged.error()));
    else if (*converged > 0)
        log_line(work_dir, fmt::format("同一声音的名字收敛了 {} 句", *converged));

    write_whole_episode_status(work_dir, "applied", "applied", "");
    return true;
}

}  // namespace velmora::pipeline
