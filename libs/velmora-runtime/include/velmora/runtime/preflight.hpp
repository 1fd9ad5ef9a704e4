#pragma once
// The cost preflight of a video: probe, guess of the content kind, cost and time estimate from
// fixed assumptions, a decision ("proceed", "confirm", "abort") and the Chinese report.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;

enum class ContentKind { Drama, Screencast, Lecture, MusicVideo, Vlog, Unknown };

// "drama", "screencast", "lecture", "music_video", "vlog", "unknown".
std::string_view content_kind_name(ContentKind kind);

struct MediaInfo {
    fs::path path;
    double duration = 0.0;          // seconds
    double duration_minutes = 0.0;
    double aspect_ratio = 1.0;      // width / height of the first video stream
    double bit_rate_kbps = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_audio = false;
    ContentKind content_kind = ContentKind::Unknown;
    double confidence = 0.0;
};

// All money in CNY.
struct PreflightCost {
    std::string backend;
    double transcription = 0.0;  // 4 decimals
    double annotation = 0.0;     // 4 decimals
    double script = 0.0;         // 4 decimals
    double analysis = 0.0;       // 4 decimals
    double total = 0.0;          // 2 decimals
    double low = 0.0;
    double high = 0.0;
    double minutes = 0.0;  // processing time, 1 decimal
};

struct PreflightReport {
    MediaInfo media;
    PreflightCost cost;
    std::vector<std::string> warnings;
    std::vector<std::string> blockers;
    std::string decision;  // "proceed", "confirm" or "abort"
};

// ffprobe's JSON report of the file; an empty object when there is none (no ffprobe, unreadable
// file, failure, or no answer within 60 s).
core::Json probe_video(const fs::path& video);
// Reads a probe report; never fails (missing figures count as 0).
MediaInfo media_info_from_probe(const fs::path& video, const core::Json& probe);
// probe_video then media_info_from_probe.
MediaInfo run_preflight(const fs::path& video);

std::pair<ContentKind, double> guess_content_kind(std::string_view name, double aspect_ratio, double minutes,
                                                  double bit_rate_kbps);

PreflightCost estimate_preflight_cost(const MediaInfo& media, std::string_view backend,
                                      std::string_view annotation_model, std::string_view script_model,
                                      std::string_view analysis_model, std::string_view transcription_model);

PreflightReport preflight_decision(const MediaInfo& media, std::string_view backend);

// The printable report: lines joined by "\n", no line feed after the last.
std::string preflight_summary_lines(const PreflightReport& report);

}  // namespace velmora::runtime
