#include "velmora/llm/gateway.hpp"

#include <set>
#include <thread>

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::llm {
namespace {

using core::Json;

constexpr int kTranscriptionAttempts = 5;

std::chrono::milliseconds backoff(int attempt) { return std::chrono::milliseconds(100LL << attempt); }

bool retryable_status(std::uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::expected<std::string, std::string> read_audio(const std::filesystem::path& path) {
    auto bytes = core::read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().io.text);
    return std::move(*bytes);
}

std::string form_file_name(const std::filesystem::path& audio) {
    const std::string name = audio.filename().string();
    return !name.empty() && core::is_valid_utf8(name) ? name : "audio.mp3";
}

// Each of these needs the gateway base and the user's token; nothing when both are there.
std::optional<LlmError> missing_gateway_settings(const LlmClient& client) {
    if (!client.proxy_url()) return LlmError::missing_env("VELMORA_PROXY_URL");
    if (!client.user_token()) return LlmError::missing_env("VELMORA_USER_TOKEN");
    return std::nullopt;
}

bool is_u32_index(const Json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) out = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() > 0) out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    else return false;
    return out >= 1 && out <= 4294967295ULL;
}

std::optional<std::int64_t> as_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::string transcription_mime_type(const std::filesystem::path& audio) {
    const std::string ext = audio.extension().string();
    return ext == ".wav" || ext == ".wave" ? "audio/wav" : "audio/mpeg";
}

LlmResult<GatewayTranscription> transcribe_audio_via_gateway(const LlmClient& client,
                                                             const std::filesystem::path& audio,
                                                             std::vector<std::string>& request_ids) {
    if (!client.is_gateway())
        return std::unexpected(LlmError::invalid_response("audio transcription requires Velmora Gateway"));
    if (auto missing = missing_gateway_settings(client)) return std::unexpected(*missing);
    const std::string url = *client.proxy_url() + "/v1/audio/transcriptions";
    FormFile form{"file", form_file_name(audio), transcription_mime_type(audio), {}};

    for (int attempt = 0; attempt < kTranscriptionAttempts; ++attempt) {
        const bool last = attempt == kTranscriptionAttempts - 1;
        auto bytes = read_audio(audio);
        if (!bytes)
            return std::unexpected(LlmError::invalid_response(
                fmt::format("failed to open transcription audio {}: {}", audio.string(), bytes.error())));
        form.bytes = std::move(*bytes);
        HeaderSet headers = build_request_headers(*client.user_token(), true, std::nullopt);
        headers.remove("Content-Type");
        const std::string request_id = headers.get("X-Velmora-Request-Id").value_or("");
        request_ids.push_back(request_id);

        auto reply = client.http().with_max_body(kTranscriptionReplyCap).post_form(url, headers, form);
        if (!reply) {
            const bool transient = reply.error().is_timeout() || reply.error().is_connect();
            if (last || !transient) return std::unexpected(client.redact(LlmError::http(reply.error())));
            std::this_thread::sleep_for(backoff(attempt));
            continue;
        }
        const std::string body = core::utf8_lossy(reply->body);
        if (reply->status >= 200 && reply->status <= 299) {
            auto json = core::parse_json(body);
            if (!json) return std::unexpected(client.redact(LlmError::invalid_response(json.error().message)));
            return GatewayTranscription{std::move(*json), request_id};
        }
        if (!last && retryable_status(reply->status)) {
            std::this_thread::sleep_for(backoff(attempt));
            continue;
        }
        if (reply->status == 428) return std::unexpected(LlmError::missing_hold());
        return std::unexpected(client.redact(LlmError::status_error(reply->status, body)));
    }
    return std::unexpected(LlmError::invalid_response("transcription made no attempt"));  // not reached
}

core::OrderedJson WholeEpisodeImage::to_json() const {
    core::OrderedJson j;
    j["name"] = name;
    j["media_type"] = media_type;
    j["data_base64"] = data_base64;
    return j;
}

core::OrderedJson WholeEpisodeLine::to_json() const {
    core::OrderedJson j;
    j["index"] = index;
    j["text"] = text;
    j["start_s"] = start_s;
    j["end_s"] = end_s;
    j["voice_group"] = voice_group ? core::OrderedJson(*voice_group) : core::OrderedJson();
    return j;
}

bool whole_episode_speaker_enabled(const LlmClient& client) {
    if (missing_gateway_settings(client)) return false;
    auto http = HttpClient::create(HttpTimeouts::fixed(10.0, 10.0));
    if (!http) return false;
    auto reply = http->get(*client.proxy_url() + "/api/gateway/whole-episode-speaker-enabled",
                           build_request_headers(*client.user_token(), true, std::nullopt));
    if (!reply || reply->status != 200) return false;
    auto json = core::parse_json(core::utf8_lossy(reply->body));
    if (!json || !json->is_object()) return false;
    const auto it = json->find("enabled");
    return it != json->end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> whole_episode_csv(std::string_view body) {
    auto json = core::parse_json(core::utf8_lossy(body));
    if (!json || !json->is_object()) return std::nullopt;
    const auto speakers = json->find("speakers");
    if (speakers == json->end() || !speakers->is_array() || speakers->empty()) return std::nullopt;
    std::string csv = "序号,说话人,是否存疑\n";
    std::set<std::uint64_t> seen;
    for (const auto& row : *speakers) {
        if (!row.is_object()) return std::nullopt;
        std::uint64_t index = 0;
        const auto idx = row.find("index");
        if (idx == row.end() || !is_u32_index(*idx, index) || !seen.insert(index).second) return std::nullopt;
        const auto sp = row.find("speaker");
        if (sp == row.end() || !sp->is_string()) return std::nullopt;
        const std::string_view speaker = core::trim_unicode(sp->get_ref<const std::string&>());
        if (speaker.empty() || speaker.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
        const auto unc = row.find("uncertain");
        if (unc == row.end() || !unc->is_boolean()) return std::nullopt;
        csv += fmt::format("{},{},{}\n", index, speaker, unc->get<bool>() ? "存疑" : "");
    }
    return csv;
}

WholeEpisodeSpeakersOutcome request_whole_episode_speakers(const LlmClient& client, const std::string& instruction,
                                                           const std::vector<WholeEpisodeImage>& images,
                                                           const std::vector<WholeEpisodeLine>& lines) {
    if (!client.proxy_url()) return WholeEpisodeFailed{"missing proxy", 0};
    if (!client.user_token()) return WholeEpisodeFailed{"missing token", 0};
    auto http = HttpClient::create(HttpTimeouts::fixed(10.0, 600.0));
    if (!http) return WholeEpisodeFailed{http.error().text, 0};
    core::OrderedJson image_list = core::OrderedJson::array();
    for (const auto& image : images) image_list.push_back(image.to_json());
    core::OrderedJson line_list = core::OrderedJson::array();
    for (const auto& line : lines) line_list.push_back(line.to_json());
    core::OrderedJson body;
    body["images"] = std::move(image_list);
    body["instruction"] = instruction;
    body["lines"] = std::move(line_list);
    body["model"] = kWholeEpisodeModel;
    auto reply = http->post(*client.proxy_url() + "/api/gateway/whole-episode-speakers",
                            build_request_headers(*client.user_token(), true, std::nullopt),
                            core::to_json_compact(body));
    if (!reply) {
        if (reply.error().is_timeout()) return WholeEpisodeTimeout{};
        return WholeEpisodeFailed{client.redact(reply.error().text), 0};
    }
    if (reply->status == 422) return WholeEpisodeNotApplicable{};
    if (reply->status < 200 || reply->status > 299) {
        const std::string text = client.redact(core::utf8_lossy(reply->body));
        return WholeEpisodeFailed{core::truncate_chars(text, 300), reply->status};
    }
    if (auto csv = whole_episode_csv(reply->body)) return WholeEpisodeCsv{std::move(*csv)};
    return WholeEpisodeNotApplicable{};
}

LlmResult<UserCredits> fetch_user_credits(const LlmClient& client) {
    if (auto missing = missing_gateway_settings(client)) return std::unexpected(*missing);
    auto reply = client.http().get(*client.proxy_url() + "/api/user/credits",
                                   build_request_headers(*client.user_token(), true, std::nullopt));
    if (!reply) return std::unexpected(client.redact(LlmError::http(reply.error())));
    const std::string body = core::utf8_lossy(reply->body);
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(client.redact(LlmError::status_error(reply->status, body)));
    auto json = core::parse_json(body);
    if (!json) return std::unexpected(client.redact(LlmError::invalid_response(json.error().message)));
    if (!json->is_object()) return std::unexpected(LlmError::invalid_response("missing credits"));
    auto field = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = json->find(key);
        return it == json->end() ? std::nullopt : as_i64(*it);
    };
    const auto credits = field("credits");
    if (!credits) return std::unexpected(LlmError::invalid_response("missing credits"));
    return UserCredits{*credits, field("held_credits").value_or(0), field("pending_holds").value_or(0)};
}

}  // namespace velmora::llm
