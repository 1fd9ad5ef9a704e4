/*
 * Estimates what processing a video will cost and how long it will take, and decides whether to go
 * ahead. Probe JSON is reduced to a MediaInfo, whose content kind is guessed from the file name
 * first and from shape, length and bit rate second. That kind sets the expected number of shots,
 * which drives the model costs and the time. The decision step then adds warnings and blockers,
 * and the summary renders the finished report as text. A failed probe is not an error here: it
 * arrives as an empty object and ends as blockers.
 */
#include "velmora/runtime/preflight.hpp"

#include <cmath>

#include <fmt/format.h>

#include "preflight_child.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/regex.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/price.hpp"
#include "velmora/runtime/usage.hpp"

namespace velmora::runtime {
namespace {

using core::Json;
using core::format_fixed;
using core::round_half_away;

// The fixed assumptions of the estimate.
constexpr const char* kAnnotationModel = "gpt-4o";
constexpr const char* kScriptModel = "gpt-4o";
constexpr const char* kAnalysisModel = "gpt-4o-mini";
constexpr const char* kTranscriptionModel = "whisper-1";

// A probe figure: a JSON number, or a string holding a float (ffprobe writes most as strings).
std::optional<double> probe_number(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return core::parse_f64_strict(it->get_ref<const std::string&>());
    return std::nullopt;
}

// Anything but a non-negative integer, including a number written as a string, gives 0, which the
// caller treats as unknown.
std::uint32_t probe_dimension(const Json& stream, const char* key) {
    const auto it = stream.find(key);
    if (it == stream.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return 0;
}

bool codec_type_is(const Json& stream, const char* type) {
    if (!stream.is_object()) return false;
    const auto it = stream.find("codec_type");
    return it != stream.end() && it->is_string() && *it == type;
}

// The last component when it is a real name ("." and trailing separators skipped, ".." none).
fs::path file_name_of(const fs::path& path) {
    // "clips/a.mp4/." still gives "a.mp4", while a path ending in ".." gives an empty name.
    fs::path last;
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    return last == ".." ? fs::path() : last;
}

// Expected shots per minute of video: a 10-minute drama counts as 40 shots, a 10-minute screencast
// as 5.
double shot_factor(ContentKind kind) {
    switch (kind) {
        case ContentKind::Drama: return 4.0;
        case ContentKind::Screencast: return 0.5;
        case ContentKind::Lecture: return 1.0;
        case ContentKind::MusicVideo: return 5.0;
        case ContentKind::Vlog:
        case ContentKind::Unknown: return 3.0;
    }
    return 3.0;
}

// The integer part of n / per, plus one: 50 shots make 3 batches of 25, not 2.
double groups_of(double shots, double per) {
    const double whole = std::trunc(shots / per);
    // NaN compares false with everything, so it needs its own test. Even zero shots make one
    // group, so the estimate never drops to no model calls.
    return std::isnan(whole) || whole < 0 ? 1.0 : whole + 1.0;
}

// An empty result means the kind has nothing to warn about; the caller tests for that.
std::string_view content_warning(ContentKind kind) {
    switch (kind) {
        case ContentKind::Screencast:
            return "文件名暗示这可能是教程/讲解类内容。如果实际是漫剧/短剧(只是录屏方式采集),可以忽略此提示直接跑。";
        case ContentKind::MusicVideo:
            return "文件名暗示是 MV/演唱会。如果有大段歌词,Velmora 的台词零修改会保留 Whisper 原始判断。";
        case ContentKind::Lecture:
            return "文件名暗示是讲座/课程。单人对镜头时,角色识别和投稿剧本格式的价值会较低。";
        default: return {};
    }
}

}  // namespace

std::string_view content_kind_name(ContentKind kind) {
    switch (kind) {
        case ContentKind::Drama: return "drama";
        case ContentKind::Screencast: return "screencast";
        case ContentKind::Lecture: return "lecture";
        case ContentKind::MusicVideo: return "music_video";
        case ContentKind::Vlog: return "vlog";
        case ContentKind::Unknown: return "unknown";
    }
    return "unknown";
}

Json probe_video(const fs::path& video) { return detail::probe_video_within(video, detail::kProbeTimeLimit); }

// Tolerates any JSON: a missing or mistyped part becomes zero, an empty list or "no audio" rather
// than an error, and preflight_decision turns the serious gaps into blockers.
MediaInfo media_info_from_probe(const fs::path& video, const Json& probe) {
    MediaInfo info;
    info.path = video;
    // Must outlive `format`, which may refer to it.
    const Json none = Json::object();
    const auto format_it = probe.is_object() ? probe.find("format") : probe.end();
    const Json& format = format_it != probe.end() && format_it->is_object() ? *format_it : none;
    const auto streams_it = probe.is_object() ? probe.find("streams") : probe.end();
    const Json streams = streams_it != probe.end() && streams_it->is_array() ? *streams_it : Json::array();

    info.duration = probe_number(format, "duration").value_or(0.0);
    // The probe gives bits per second: 2500000 becomes 2500 kbps.
    info.bit_rate_kbps = probe_number(format, "bit_rate").value_or(0.0) / 1000.0;
    // Only the first video stream counts, even when its dimensions are unusable.
    for (const auto& stream : streams) {
        if (!codec_type_is(stream, "video")) continue;
        info.width = probe_dimension(stream, "width");
        info.height = probe_dimension(stream, "height");
        // Width over height, so portrait is below 1: 1080x1920 gives 0.5625. A zero height would
        // divide by zero, so the field then keeps its initial value.
        if (info.height != 0) info.aspect_ratio = static_cast<double>(info.width) / static_cast<double>(info.height);
        break;
    }
    for (const auto& stream : streams) info.has_audio = info.has_audio || codec_type_is(stream, "audio");

    info.duration_minutes = info.duration / 60.0;
    // The extension is dropped so that it cannot take part in the name patterns.
    const std::string stem = core::utf8_lossy(file_name_of(video).stem().native());
    std::tie(info.content_kind, info.confidence) =
        guess_content_kind(stem, info.aspect_ratio, info.duration_minutes, info.bit_rate_kbps);
    return info;
}

MediaInfo run_preflight(const fs::path& video) { return media_info_from_probe(video, probe_video(video)); }

// Returns the guess with its confidence. A name match scores 0.8 or more, the level at which
// preflight_decision starts to show content warnings; guesses from the picture stay below it.
std::pair<ContentKind, double> guess_content_kind(std::string_view name, double aspect_ratio, double minutes,
                                                  double bit_rate_kbps) {
    struct Rule {
        const char* pattern;
        ContentKind kind;
        double confidence;
    };
    // Order matters, as the first match wins: a name holding both "concert" and "vlog" is a music
    // video. The patterns are in lower case because the name is lowered before matching.
    static constexpr Rule kRules[] = {
        {R"(tutorial|教程|讲解|how[\s_-]?to|step[\s_-]?by[\s_-]?step)", ContentKind::Screencast, 0.85},
        {R"(\bmv\b|music[\s_-]?video|演唱会|concert|音乐现场)", ContentKind::MusicVideo, 0.85},
        {R"(lecture|讲座|课程|公开课|talk\b|演讲)", ContentKind::Lecture, 0.85},
        {R"(vlog|博主日常|生活记录)", ContentKind::Vlog, 0.8},
        {R"(漫剧|短剧|古装|现代|玄幻|武侠|仙侠|穿越|episode\b|\bep\d)", ContentKind::Drama, 0.9},
    };
    const std::string lower = core::to_lower_unicode(name);
    for (const auto& rule : kRules)
        if (core::regex_search(rule.pattern, lower)) return {rule.kind, rule.confidence};
    // Portrait and short: 9:16 is 0.5625 and passes, but exactly 30 minutes does not.
    if (aspect_ratio < 0.7 && minutes < 30) return {ContentKind::Drama, 0.7};
    // Landscape around 16:9 (1.78) needs both a length under 90 minutes and a bit rate above 1500
    // kbps.
    if (aspect_ratio >= 1.5 && aspect_ratio < 2.0 && minutes < 90 && bit_rate_kbps > 1500)
        return {ContentKind::Drama, 0.6};
    return {ContentKind::Unknown, 0.4};
}

// Model costs are computed in dollars and converted with one rate at the end, so all the money
// fields of the result are in yuan.
PreflightCost estimate_preflight_cost(const MediaInfo& media, std::string_view backend,
                                      std::string_view annotation_model, std::string_view script_model,
                                      std::string_view analysis_model, std::string_view transcription_model) {
    const double minutes = media.duration_minutes;
    const bool openai = backend == "openai";
    // Only the openai backend pays for transcription, by audio length in seconds; for other
    // backends the cost is zero and the time grows instead.
    const double transcription = openai ? estimate_cost_usd(transcription_model, 0, 0, 0, 60.0 * minutes) : 0.0;

    const double shots = shot_factor(media.content_kind) * minutes;
    // The annotation price is per batch of 25 shots and the script price per chunk of 60, so cost
    // rises in steps. A 10-minute drama has 40 shots, hence 2 batches and 1 chunk.
    const double batches = groups_of(shots, 25.0);
    const double chunks = groups_of(shots, 60.0);
    const double annotation = estimate_cost_usd(annotation_model, 8000, 0, 3000, 0.0) * batches;
    const double script = estimate_cost_usd(script_model, 8000, 0, 8000, 0.0) * chunks;
    // Charged once, whatever the length of the video.
    const double analysis = estimate_cost_usd(analysis_model, 4000, 0, 1500, 0.0);
    const double total = transcription + annotation + script + analysis;

    // Minutes of video transcribed per minute of waiting: 10 minutes of video take 0.4 minutes
    // with openai and about 16.7 otherwise.
    const double pace = openai ? 25.0 : 0.6;
    const double overhead = openai ? 1.0 : 5.0;
    const double rate = usd_to_cny_rate();

    PreflightCost cost;
    cost.backend = std::string(backend);
    // For the 10-minute drama with openai: 1/3 for the chunk, 0.4 for transcription, 2/3 * 0.7 for
    // the batches and 1 overhead, together 2.2 minutes.
    cost.minutes = round_half_away(chunks / 3.0 + (minutes / pace + batches / 3.0 * 0.7) + overhead, 1);
    cost.transcription = round_half_away(transcription * rate, 4);
    cost.annotation = round_half_away(annotation * rate, 4);
    cost.script = round_half_away(script * rate, 4);
    cost.analysis = round_half_away(analysis * rate, 4);
    cost.total = round_half_away(total * rate, 2);
    // The range comes from the unrounded total, so rounding does not add up: a total of 10 gives 7
    // to 14.
    cost.low = round_half_away(0.7 * total * rate, 2);
    cost.high = round_half_away(total * rate * 1.4, 2);
    // Keep the shown parts and the shown total in agreement.
    const double parts = cost.transcription + cost.annotation + cost.script + cost.analysis;
    if (std::abs(parts - cost.total) > std::max(0.01 * cost.total, 0.01)) cost.total = round_half_away(parts, 2);
    return cost;
}

// The decision only moves upwards, from "proceed" to "confirm" to "abort". Warnings and blockers
// pile up independently, so a report can carry several of each.
PreflightReport preflight_decision(const MediaInfo& media, std::string_view backend) {
    PreflightReport report;
    report.media = media;
    report.cost = estimate_preflight_cost(media, backend, kAnnotationModel, kScriptModel, kAnalysisModel,
                                          kTranscriptionModel);
    report.decision = "proceed";
    // Lifts only "proceed", so a later warning cannot weaken an "abort" already set by a blocker.
    const auto escalate = [&] {
        if (report.decision == "proceed") report.decision = "confirm";
    };

    // Written as a negation so that a NaN duration is blocked as well as zero or a negative one.
    if (!(media.duration > 0)) {
        report.blockers.emplace_back("视频时长为 0 或无法读取(文件可能损坏)");
        report.decision = "abort";
    }
    if (!media.has_audio) {
        report.blockers.emplace_back("视频没有音频流,Velmora 必须有台词才能拉片");
        report.decision = "abort";
    }

    if (media.confidence >= 0.8)
        if (const auto warning = content_warning(media.content_kind); !warning.empty())
            report.warnings.emplace_back(warning);

    const double minutes = media.duration_minutes;
    const PreflightCost& cost = report.cost;
    // Both limits are strict: exactly 120 minutes gets the shorter message below, and exactly 60
    // gets none.
    if (minutes > 120) {
        report.warnings.push_back(fmt::format(
            "视频时长 {} 分钟超过 2 小时,预估成本 ¥{}、耗时 {} 分钟,建议先剪辑出关键片段再跑。",
            format_fixed(minutes, 0), format_fixed(cost.total, 0), format_fixed(cost.minutes, 0)));
        escalate();
    } else if (minutes > 60) {
        report.warnings.push_back(fmt::format("视频 {} 分钟,预估 ¥{}、耗时 {} 分钟。", format_fixed(minutes, 0),
                                              format_fixed(cost.total, 0), format_fixed(cost.minutes, 0)));
        escalate();
    }

    // Separate from the length check, so a long and costly video gets both warnings.
    if (cost.total > 50) {
        report.warnings.push_back(fmt::format("预估成本 ¥{} 偏高,确保 OpenAI 余额充足(>¥{} 安全)。",
                                              format_fixed(cost.total, 0), format_fixed(cost.high, 0)));
        escalate();
    }

    // This one is advice only and leaves the decision alone. The same media is priced again for
    // openai, because the local estimate contains no transcription cost.
    if (backend == "local" && minutes > 30) {
        const PreflightCost cloud = estimate_preflight_cost(media, "openai", kAnnotationModel, kScriptModel,
                                                            kAnalysisModel, kTranscriptionModel);
        report.warnings.push_back(fmt::format(
            "backend=local 跑 {} 分钟视频会很慢(预估 {} 分钟)。切到 PELLIX_TRANSCRIBE=openai 大约 {} 分钟,成本 ¥{}。",
            format_fixed(minutes, 0), format_fixed(cost.minutes, 0), format_fixed(minutes / 25.0 + 5.0, 0),
            format_fixed(cloud.total, 0)));
    }
    return report;
}

// Formats the report without judging it again. The warnings and blockers sections appear only when
// they have entries, and the decision comes last.
std::string preflight_summary_lines(const PreflightReport& report) {
    const MediaInfo& m = report.media;
    const PreflightCost& c = report.cost;
    std::vector<std::string> lines;
    // The file name is outside text, so it goes through UTF-8 repair and then terminal_text before
    // it is shown.
    lines.push_back("视频:       " + core::terminal_text(core::utf8_lossy(file_name_of(m.path).native())));
    lines.push_back(fmt::format("时长:       {} 分钟  ({}x{}, {} kbps)", format_fixed(m.duration_minutes, 1), m.width,
                                m.height, format_fixed(m.bit_rate_kbps, 0)));
    lines.push_back(fmt::format("内容判断:   {}(置信度 {}%)", content_kind_name(m.content_kind),
                                format_fixed(m.confidence * 100.0, 0)));
    lines.push_back(fmt::format("预估成本:   ¥{}  ({} - {})", format_fixed(c.total, 2), format_fixed(c.low, 2),
                                format_fixed(c.high, 2)));
    lines.push_back("  - 转录:   ¥" + format_fixed(c.transcription, 2));
    lines.push_back("  - 标注:   ¥" + format_fixed(c.annotation, 2));
    lines.push_back("  - 剧本:   ¥" + format_fixed(c.script, 2));
    lines.push_back("  - 分析:   ¥" + format_fixed(c.analysis, 2));
    lines.push_back(fmt::format("预估耗时:   {} 分钟({} backend)", format_fixed(c.minutes, 1), c.backend));
    if (!report.warnings.empty()) {
        lines.emplace_back();
        lines.emplace_back("提示:");
        for (const auto& w : report.warnings) lines.push_back("  " + w);
    }
    if (!report.blockers.empty()) {
        lines.emplace_back();
        lines.emplace_back("阻塞:");
        for (const auto& b : report.blockers) lines.push_back("  " + b);
    }
    lines.emplace_back();
    lines.push_back("建议: " + report.decision);

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Newlines go between lines only, so the text ends without one and the caller adds its own
        // if needed.
        if (i) text.push_back('\n');
        text += lines[i];
    }
    return text;
}

}  // namespace velmora::runtime
