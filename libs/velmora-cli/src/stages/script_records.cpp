// What a layer-2 run leaves behind besides the script: candidate scripts, failed-chunk reports and
// patched chunk candidates, each under a time-stamped name that never replaces an earlier file.
#include <fmt/format.h>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/script.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/refine/residual.hpp"

namespace velmora::cli {

using core::Json;

namespace {

// Names taken within one second get "_01" … "_99" and beyond; this many tries at most.
constexpr unsigned kMaxCandidateSuffix = 9999;

// Drops a trailing ".md" so that a label can follow the stem and the extension is added once, at
// the very end.
std::string script_stem(const fs::path& work_dir) {
    std::string name = pipeline::default_script_filename(work_dir);
    constexpr std::string_view kMd = ".md";
    if (name.ends_with(kMd)) name.resize(name.size() - kMd.size());
    return name;
}

fs::path failed_chunks_dir(const fs::path& work_dir) {
    return work_dir / pipeline::kScriptCandidatesDir / "failed_chunks";
}

// Text of up to 80 characters passes unchanged; 81 or more become the first 77 plus "...", again
// 80 in total. Lengths are counted in characters because cutting at a byte could split a Chinese
// character.
std::string cut_finding_text(std::string_view text) {
    if (core::char_count(text) <= 80) return std::string(text);
    return core::truncate_chars(text, 77) + "...";
}

}  // namespace

// Tries the plain name first, then numbered ones: n = 0 gives "name.md", 1 gives "name_01.md" and
// 100 gives "name_100.md", since the width of two is only a minimum.
core::Result<fs::path> write_free_candidate(const fs::path& folder, std::string_view name, std::string_view ext,
                                            std::string_view bytes) {
    const auto name_at = [&](unsigned n) {
        return n == 0 ? folder / (std::string(name) + std::string(ext)) : folder / fmt::format("{}_{:02}{}", name, n, ext);
    };
    // The limit is a count of names, so the extra one stands for the unsuffixed name and the last
    // suffix tried is 9999.
    return core::atomic_write_new(name_at, kMaxCandidateSuffix + 1, bytes);
}

core::Result<fs::path> write_script_candidate(const fs::path& work_dir, std::string_view text, std::string_view label) {
    const std::string name = fmt::format("{}_{}_{}", unix_timestamp_secs(), script_stem(work_dir), label);
    return write_free_candidate(work_dir / pipeline::kScriptCandidatesDir, name, ".md", text);
}

// Builds the report as a list of lines joined at the end. Sections for errors, missing dialogue,
// garbage lines and speakers appear only when they have entries, while the generated text and the
// source dialogue are always present.
std::string failed_chunk_report_text(std::size_t chunk_index, std::string_view best_text,
                                     contracts::JsonList annotations, const contracts::ChunkValidationReport& report) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("# Failed Chunk {}", chunk_index + 1));
    lines.push_back(fmt::format("校验摘要: {}", report.summary));
    // recall is a fraction and is shown as a percentage: 0.875 with 7 of 8 matched reads "87.50%
    // (7/8)".
    lines.push_back(fmt::format("Recall: {}% ({}/{})", core::format_fixed(report.recall * 100.0, 2),
                                report.matched_count, report.source_total));
    lines.emplace_back();
    lines.emplace_back("## 生成文本（最佳候选）");
    // Blank text gets a visible marker, so an empty candidate is not mistaken for a broken report.
    lines.emplace_back(core::is_blank(best_text) ? std::string("(空)") : std::string(best_text));
    lines.emplace_back();
    if (!report.errors.empty()) {
        lines.emplace_back("## 校验错误");
        for (const auto& e : report.errors) lines.push_back("- " + e);
        lines.emplace_back();
    }
    if (!report.missing_dialogues.empty()) {
        lines.emplace_back("## 缺失台词");
        for (const auto& d : report.missing_dialogues)
            lines.push_back(fmt::format("- [{}] {}: {}", d.shot_id, d.dialogue_id, d.text));
        lines.emplace_back();
    }
    if (!report.garbage_lines.empty()) {
        lines.emplace_back("## 垃圾行/格式问题");
        for (const auto& g : report.garbage_lines)
            lines.push_back(fmt::format("- 行{}: {}", g.line_number, cut_finding_text(g.text)));
        lines.emplace_back();
    }
    if (!report.forbidden_speaker_lines.empty()) {
        lines.emplace_back("## 禁止/未知 Speaker");
        for (const auto& f : report.forbidden_speaker_lines)
            lines.push_back(fmt::format("- 行{} speaker=\"{}\" reason={}", f.line_number, f.speaker, f.reason));
        lines.emplace_back();
    }
    lines.emplace_back("## 源标注台词（全部）");
    for (const auto& d : contracts::extract_source_dialogues(annotations))
        lines.push_back(fmt::format("- [{}] {}: {}", d.shot_id, d.dialogue_id, d.text));
    std::string out;
    // The newline goes between lines only, so the report does not end with one of its own.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

// The file name carries the 1-based chunk number padded to three digits, so index 0 becomes
// "chunk_001" and names sort by chunk up to 999.
core::Result<fs::path> write_failed_chunk_report(const fs::path& work_dir, std::size_t chunk_index,
                                                 std::string_view best_text, contracts::JsonList annotations,
                                                 const contracts::ChunkValidationReport& report) {
    const std::string name = fmt::format("chunk_{:03}_{}_failed", chunk_index + 1, unix_timestamp_secs());
    return write_free_candidate(failed_chunks_dir(work_dir), name, ".md",
                                failed_chunk_report_text(chunk_index, best_text, annotations, report));
}

// Shares the folder and name prefix of the failed reports, so a patched text is listed next to the
// report of the same chunk; the "_patched" ending tells them apart.
core::Result<fs::path> write_patched_chunk_candidate(const fs::path& work_dir, std::size_t chunk_index,
                                                     std::string_view text) {
    const std::string name = fmt::format("chunk_{:03}_{}_patched", chunk_index + 1, unix_timestamp_secs());
    return write_free_candidate(failed_chunks_dir(work_dir), name, ".md", text);
}

// Rebuilds the value level by level, so nested objects also take the key order of Json instead of
// the insertion order of OrderedJson. Array elements keep their positions.
Json sorted_json(const core::OrderedJson& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) out[key] = sorted_json(item);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_json(item));
        return out;
    }
    if (value.is_string()) return Json(value.get<std::string>());
    if (value.is_boolean()) return Json(value.get<bool>());
    // Must come before the signed test, which is also true for unsigned numbers; otherwise a value
    // above the int64 maximum would be read as signed and come out wrong.
    if (value.is_number_unsigned()) return Json(value.get<std::uint64_t>());
    if (value.is_number_integer()) return Json(value.get<std::int64_t>());
    if (value.is_number_float()) return Json(value.get<double>());
    // Null ends up here, as does any kind of value not matched above.
    return Json(nullptr);
}

// A failed chunk outranks the report on the whole script: even with full_report_ok true the result
// is Partial. The full report decides only when every chunk passed.
ScriptBranch script_branch(bool full_report_ok, bool any_chunk_failed) {
    if (any_chunk_failed) return ScriptBranch::Partial;
    return full_report_ok ? ScriptBranch::Clean : ScriptBranch::WholeFailed;
}

}  // namespace velmora::cli
