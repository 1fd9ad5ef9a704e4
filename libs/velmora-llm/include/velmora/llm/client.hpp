#pragma once
// The LLM client record, its chat operation, the gateway request headers and the provider builders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/build_config.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/error.hpp"
#include "velmora/llm/http.hpp"

namespace velmora::llm {

enum class LlmProvider { OpenAi, Gemini, DeepSeek, Gateway, Fake };

// "openai", "gemini", "deepseek", "gateway", "fake".
std::string_view provider_name(LlmProvider provider);

inline constexpr std::string_view kClientVersion = "0.4.26";

struct ChatMessage {
    std::string role;
    core::Json content;  // a string, or an array of content parts

    core::Json to_json() const;
};

struct ChatCall {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::string> task;
    std::uint32_t max_tokens = 0;
};

struct TokenUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;

    bool operator==(const TokenUsage&) const = default;
};

struct ChatResponse {
    std::string content;
    std::string model;
    core::Json raw;
    TokenUsage usage;
};

// The filled fields of a client, as the builders make them.
struct LlmClientConfig {
    std::string api_key;
    std::string base_url;
    std::optional<std::string> proxy_url;   // gateway base, no trailing slash
    std::optional<std::string> user_token;
    double connect_timeout_s = 10.0;
    double read_timeout_s = 240.0;
    double write_timeout_s = 10.0;
    double pool_timeout_s = 10.0;
    LlmProvider provider = LlmProvider::Gateway;
};

// Read-only after construction; safe to share between worker threads.
class LlmClient {
public:
    // Checks the endpoints (https, or http to loopback) and sets up the HTTP client.
    static LlmResult<LlmClient> create(LlmClientConfig config);

    const LlmClientConfig& config() const { return config_; }
    LlmProvider provider() const { return config_.provider; }
    bool is_gateway() const { return config_.provider == LlmProvider::Gateway; }
    const std::string& base_url() const { return config_.base_url; }
    const std::optional<std::string>& proxy_url() const { return config_.proxy_url; }
    const std::optional<std::string>& user_token() const { return config_.user_token; }
    const HttpClient& http() const { return http_; }

    // One attempt: no retry, no throttling.
    LlmResult<ChatResponse> chat(const ChatCall& call, const std::optional<std::string>& request_id = {}) const;

    // Replaces this client's key and token in a text taken from a reply before it goes into an error.
    std::string redact(std::string_view text) const;
    LlmError redact(LlmError error) const;

private:
    LlmClient(LlmClientConfig c, HttpClient h) : config_(std::move(c)), http_(std::move(h)) {}
    LlmClientConfig config_;
    HttpClient http_;
};

// Content-Type, Authorization (when valid), and for the gateway the client version, the request id
// (given, or a fresh UUID v4) and the run's job, claim, run and hold ids read from the environment now.
HeaderSet build_request_headers(std::string_view key, bool gateway, const std::optional<std::string>& request_id);

// {"task", "model", "max_tokens", and "user" or "user_content" from the last user message}.
core::Json gateway_chat_body(const ChatCall& call);
// {"model", "max_tokens", "messages"}.
core::Json openai_chat_body(const ChatCall& call);

// The reply of a chat request, given the model of the call.
LlmResult<ChatResponse> parse_chat_response(std::uint16_t status, std::string_view body, const std::string& model);
TokenUsage token_usage_from(const core::Json& reply);

// A new random UUID version 4, lower-case hyphenated.
std::string new_request_id();

// The gateway base of engine requests: VELMORA_PROXY_URL (trimmed, trailing "/" removed) in a
// development build when it leaves text, else the built-in endpoint.
std::string engine_gateway_base(const core::BuildConfig& build);

// The four time limits from PELLIX_LLM_*_TIMEOUT_S (defaults 10, 240, 10, 10).
void read_timeouts_from_env(LlmClientConfig& config);

// Gateway-only build: always the gateway client (needs VELMORA_USER_TOKEN). Otherwise the name,
// trimmed and lower-cased, picks openai / gemini / deepseek / gateway / fake.
LlmResult<LlmClient> llm_client_for_provider(std::string_view provider,
                                              const core::BuildConfig& build = core::default_build_config());
LlmResult<LlmClient> gateway_client(const core::BuildConfig& build = core::default_build_config());

}  // namespace velmora::llm
