#pragma once
// Gateway side requests: chunk transcription with its retry loop, the whole-episode speaker switch
// and request, and the user's credit balance.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"

namespace velmora::llm {

struct GatewayTranscription {
    core::Json reply;
    std::string request_id;  // of the attempt that succeeded
};

// What layer 0 keeps of a failed transcription; displays as the error alone.
struct GatewayTranscriptionError {
    std::vector<std::string> request_ids;
    LlmError error;

    std::string display() const { return error.display(); }
};

// Up to five attempts; time-outs, connection failures, 408, 429 and 5xx are retried after
// 100, 200, 400, 800 ms. Each attempt's request id is appended to `request_ids` before it is sent.
LlmResult<GatewayTranscription> transcribe_audio_via_gateway(const LlmClient& client,
                                                             const std::filesystem::path& audio,
                                                             std::vector<std::string>& request_ids);

// "audio/wav" for the extensions wav and wave (lower case), else "audio/mpeg".
std::string transcription_mime_type(const std::filesystem::path& audio);

struct WholeEpisodeImage {
    std::string name;
    std::string media_type;
    std::string data_base64;

    core::OrderedJson to_json() const;
};

struct WholeEpisodeLine {
    std::uint32_t index = 0;
    std::string text;
    double start_s = 0.0;
    double end_s = 0.0;
    std::optional<std::uint32_t> voice_group;

    core::OrderedJson to_json() const;
};

struct WholeEpisodeCsv {
    std::string text;
};
struct WholeEpisodeTimeout {};
struct WholeEpisodeNotApplicable {};
struct WholeEpisodeFailed {
    std::string message;
    std::uint16_t status = 0;  // 0 when no HTTP status was received
};
using WholeEpisodeSpeakersOutcome =
    std::variant<WholeEpisodeCsv, WholeEpisodeTimeout, WholeEpisodeNotApplicable, WholeEpisodeFailed>;

inline constexpr std::string_view kWholeEpisodeModel = "gpt-6-luna";

// False on every failure.
bool whole_episode_speaker_enabled(const LlmClient& client);
WholeEpisodeSpeakersOutcome request_whole_episode_speakers(const LlmClient& client, const std::string& instruction,
                                                           const std::vector<WholeEpisodeImage>& images,
                                                           const std::vector<WholeEpisodeLine>& lines);
// The CSV table of a 2xx reply body, or nothing when the speaker list fails its checks.
std::optional<std::string> whole_episode_csv(std::string_view body);

struct UserCredits {
    std::int64_t credits = 0;
    std::int64_t held_credits = 0;
    std::int64_t pending_holds = 0;
};

LlmResult<UserCredits> fetch_user_credits(const LlmClient& client);

}  // namespace velmora::llm
