#pragma once
// What a video will cost before it is started: its duration probed with ffprobe here, the
// estimate for that duration asked of the gateway.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

inline constexpr double kProbeTimeoutS = 30.0;

// The gateway record; the page gets it under camel-case keys.
struct CreditEstimate {
    double duration_seconds = 0;
    std::int64_t billed_minutes = 0;
    std::int64_t price_credits_per_min = 0;
    std::int64_t hold_credits = 0;

    core::OrderedJson to_json() const;  // page form
};

// The four keys required, none twice, integers as JSON integers, nothing after the object.
std::optional<CreditEstimate> parse_credit_estimate(std::string_view body);

std::optional<fs::path> ffprobe_path();
// ffprobe's JSON document for the video.
core::Result<core::Json> probe_video_duration(const fs::path& ffprobe, const fs::path& video,
                                              std::chrono::milliseconds timeout);

// Command.
std::expected<CreditEstimate, std::string> estimate_credits(const GatewaySettings& settings, std::string_view video_path);

}  // namespace velmora::desktop
