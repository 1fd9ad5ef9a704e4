/*
 * Asks the gateway what processing a chosen video would cost in credits. The duration is measured
 * locally with ffprobe and sent with the stored session token, and the price figures come from the
 * reply; nothing is priced here. Each step must succeed before the next, so no request goes out
 * without a tool, a session, an existing file and a usable duration. Failures reach the caller as
 * a message for the user.
 */
#include "velmora/desktop/billing/estimate.hpp"

#include <cmath>

#include "velmora/config/paths.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/desktop/auth/session_store.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"

namespace velmora::desktop {

// These keys are camelCase while parse_credit_estimate reads snake_case, so this output cannot be
// fed back into that parser.
core::OrderedJson CreditEstimate::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["durationSeconds"] = duration_seconds;
    j["billedMinutes"] = billed_minutes;
    j["priceCreditsPerMin"] = price_credits_per_min;
    j["holdCredits"] = hold_credits;
    return j;
}

// All or nothing: a missing or mistyped field, or a duplicate key, refuses the whole reply, so
// callers never see a half-filled estimate.
std::optional<CreditEstimate> parse_credit_estimate(std::string_view body) {
    core::JsonReadOptions strict;
    strict.reject_duplicate_keys = true;
    const auto doc = core::parse_json(body, strict);
    if (!doc || !doc->is_object()) return std::nullopt;
    CreditEstimate e;
    const core::Json* duration = json_member(*doc, "duration_seconds");
    // The duration may be whole or fractional, so 90 and 90.5 both pass. The three values below
    // must be integers, so billed minutes of 1.5 are refused.
    if (!duration || !duration->is_number()) return std::nullopt;
    e.duration_seconds = duration->get<double>();
    for (auto [key, out] : {std::pair{"billed_minutes", &e.billed_minutes},
                            std::pair{"price_credits_per_min", &e.price_credits_per_min},
                            std::pair{"hold_credits", &e.hold_credits}}) {
        const core::Json* v = json_member(*doc, key);
        const auto n = v ? json_int64(*v) : std::nullopt;
        if (!n) return std::nullopt;
        *out = *n;
    }
    return e;
}

std::optional<fs::path> ffprobe_path() { return config::find_tool("ffprobe"); }

// Returns ffprobe's whole JSON document; the caller extracts the duration from it.
core::Result<core::Json> probe_video_duration(const fs::path& ffprobe, const fs::path& video,
                                              std::chrono::milliseconds timeout) {
    auto out = media::run_command_capture_stdout(media::ffprobe_args(ffprobe, video),
                                                 std::chrono::duration_cast<media::Timeout>(timeout));
    if (!out) return std::unexpected(std::move(out.error()));
    auto doc = core::parse_json(*out);
    // The error names the video, but its line and column point into ffprobe's output.
    if (!doc)
        return std::unexpected(core::VelmoraError::json_error(video, doc.error().message, doc.error().line, doc.error().column));
    return std::move(*doc);
}

std::expected<CreditEstimate, std::string> estimate_credits(const GatewaySettings& settings, std::string_view video_path) {
    const auto ffprobe = ffprobe_path();
    if (!ffprobe) return std::unexpected(std::string("视频探测组件缺失，请重新安装 Velmora"));
    // The session mutex is held only during this call, so the slow probe and request below do not
    // block a sign-in or sign-out.
    const auto session = load_gateway_session(settings.build);
    if (!session) return std::unexpected(session.error());
    const fs::path video(std::string(core::trim_unicode(video_path)));
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error; the file then counts as not
    // found.
    if (video.empty() || !fs::is_regular_file(video, ec)) return std::unexpected(std::string("找不到所选视频，请重新选择"));

    const std::string unreadable = "无法读取视频时长，请检查视频文件";
    const auto probe = probe_video_duration(*ffprobe, video, settings.limit(kProbeTimeoutS));
    if (!probe) return std::unexpected(unreadable);
    const double duration = media::probe_duration_from_json(*probe);
    // NaN fails every comparison, so the negated test refuses it along with zero and negative
    // values. isfinite then rules out infinity.
    if (!(duration > 0) || !std::isfinite(duration)) return std::unexpected(unreadable);

    auto client = gateway_client(settings, kPaymentTimeoutS);
    if (!client) return std::unexpected(std::string("无法启动积分服务，请重试"));
    core::OrderedJson body = core::OrderedJson::object();
    body["duration_seconds"] = duration;
    const auto reply = gateway_post(*client, gateway_url(session->base_url, "/api/credits/estimate"),
                                    gateway_json_headers(session->token), core::to_json_compact(body));
    if (!reply) {
        // A broken body still carries a status. A 503 cut short gets the same message as a
        // readable 503, while a 200 cut short is reported as a faulty reply.
        if (!reply.error().is_broken_body()) return std::unexpected(std::string("无法连接积分服务，请检查网络"));
        if (!is_success(reply.error().status)) return std::unexpected(std::string("无法获取积分估算，请稍后重试"));
        return std::unexpected(std::string("积分服务返回异常，请稍后重试"));
    }
    if (!is_success(reply->status)) return std::unexpected(std::string("无法获取积分估算，请稍后重试"));
    auto estimate = parse_credit_estimate(reply->body);
    if (!estimate) return std::unexpected(std::string("积分服务返回异常，请稍后重试"));
    return *estimate;
}

}  // namespace velmora::desktop
