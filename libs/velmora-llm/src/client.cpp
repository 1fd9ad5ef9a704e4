/*
 * Builds LLM clients from environment and build settings, and carries a chat call from request to
 * parsed reply. llm_client_for_provider chooses the address, key and provider, and
 * LlmClient::create checks the addresses and sets up HTTP. chat then takes one of three routes:
 * the gateway's task endpoint, the fake provider, or an OpenAI-style completions endpoint. Both
 * network routes end in parse_chat_response, and their errors are redacted before they are
 * returned. A failed chat request is not repeated here.
 */
#include "velmora/llm/client.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>

#include "velmora/core/env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/fake_provider.hpp"
#include "base_url.hpp"
#include "redact.hpp"

namespace velmora::llm {
namespace {

using core::Json;

// The parameter is unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Anything but a non-negative integer counts as 0: -3, 1.5 and "12" all give 0. The unsigned test
// comes first because the integer test also accepts unsigned values, and the largest of those do
// not fit in int64.
std::uint64_t usage_field(const Json& usage, const char* key) {
    const auto it = usage.find(key);
    if (it == usage.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

// key_env is the name of the environment variable that holds the key, not the key itself.
struct OpenAiCompatible {
    std::string_view name;
    LlmProvider provider;
    const char* key_env;
    std::string_view base_url;
};

// Names must be lower case, since the lookup compares them with lower-cased input. chat appends
// "/chat/completions" to the address. A new row with a new provider also needs its case in
// provider_name.
constexpr std::array<OpenAiCompatible, 3> kOpenAiCompatible = {{
    {"openai", LlmProvider::OpenAi, "OPENAI_API_KEY", "https://api.openai.com/v1"},
    {"gemini", LlmProvider::Gemini, "GEMINI_API_KEY", "https://generativelanguage.googleapis.com/v1beta/openai"},
    {"deepseek", LlmProvider::DeepSeek, "DEEPSEEK_API_KEY", "https://api.deepseek.com/v1"},
}};

// Trims because the values go into headers and addresses, where a stray space or line end would do
// harm.
std::optional<std::string> trimmed_env(const char* name) {
    auto v = core::env_nonblank(name);
    if (!v) return std::nullopt;
    return std::string(core::trim_unicode(*v));
}

}  // namespace

std::string_view provider_name(LlmProvider provider) {
    switch (provider) {
        case LlmProvider::OpenAi: return "openai";
        case LlmProvider::Gemini: return "gemini";
        case LlmProvider::DeepSeek: return "deepseek";
        case LlmProvider::Gateway: return "gateway";
        case LlmProvider::Fake: return "fake";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new provider lacks a case.
    return "unknown";
}

Json ChatMessage::to_json() const { return Json{{"role", role}, {"content", content}}; }

// Addresses are checked before any HTTP set-up. A refused one is reported as a transport error, so
// callers see the same kind as for a failed HttpClient.
LlmResult<LlmClient> LlmClient::create(LlmClientConfig config) {
    auto refuse = [](const std::string& why) {
        return std::unexpected(LlmError::http({TransportKind::Other, "client set-up failed: " + why}));
    };
    // The fake provider is exempt because chat never contacts its address. A blank address also
    // passes this check.
    if (config.provider != LlmProvider::Fake && !core::is_blank(config.base_url)) {
        if (auto ok = check_endpoint_url(config.base_url); !ok) return refuse(ok.error());
    }
    if (config.proxy_url && !core::is_blank(*config.proxy_url)) {
        if (auto ok = check_endpoint_url(core::trim_unicode(*config.proxy_url)); !ok) return refuse(ok.error());
    }
    auto http = HttpClient::create(HttpTimeouts::from_limits(config.connect_timeout_s, config.read_timeout_s,
                                                             config.write_timeout_s, config.pool_timeout_s));
    if (!http) return std::unexpected(LlmError::http(http.error()));
    return LlmClient(std::move(config), std::move(*http));
}

// Keys are trimmed so that one stored with spaces around it still matches its bare form in the
// text. The views point into config_, which outlives the call.
std::string LlmClient::redact(std::string_view text) const {
    std::vector<std::string_view> secrets = {core::trim_unicode(config_.api_key)};
    if (config_.user_token) secrets.push_back(core::trim_unicode(*config_.user_token));
    return redact_secrets(text, std::move(secrets));
}

LlmError LlmClient::redact(LlmError error) const {
    error.text = redact(error.text);
    error.body = redact(error.body);
    error.code = redact(error.code);
    error.message = redact(error.message);
    error.transport.text = redact(error.transport.text);
    return error;
}

// The order of the branches matters. A gateway client uses the task endpoint only when the call
// names a task; without one it falls through to the completions route, with its own base_url and
// api_key.
LlmResult<ChatResponse> LlmClient::chat(const ChatCall& call, const std::optional<std::string>& request_id) const {
    std::string url;
    HeaderSet headers;
    Json body;
    if (is_gateway() && call.task) {
        if (!config_.proxy_url) return std::unexpected(LlmError::missing_env("VELMORA_PROXY_URL"));
        if (!config_.user_token) return std::unexpected(LlmError::missing_env("VELMORA_USER_TOKEN"));
        url = *config_.proxy_url + "/api/gateway/chat";
        headers = build_request_headers(*config_.user_token, true, request_id);
        body = gateway_chat_body(call);
    } else if (config_.provider == LlmProvider::Fake) {
        return fake_chat_response(call);
    } else {
        url = strip_trailing_slashes(config_.base_url) + "/chat/completions";
        // The gateway flag is passed on so that a gateway call without a task still carries the
        // version, request and run headers.
        headers = build_request_headers(config_.api_key, is_gateway(), request_id);
        body = openai_chat_body(call);
    }
    auto reply = http_.post(url, headers, core::to_json_compact(body));
    if (!reply) return std::unexpected(redact(LlmError::http(reply.error())));
    auto parsed = parse_chat_response(reply->status, reply->body, call.model);
    if (!parsed) return std::unexpected(redact(std::move(parsed.error())));
    return parsed;
}

// A value that is not valid in a header is left out, and the request goes on without it.
HeaderSet build_request_headers(std::string_view key, bool gateway, const std::optional<std::string>& request_id) {
    HeaderSet h;
    auto set_valid = [&h](std::string name, std::string value) {
        if (is_valid_header_value(value)) h.set(std::move(name), std::move(value));
    };
    h.set("Content-Type", "application/json");
    set_valid("Authorization", "Bearer " + std::string(key));
    // Other providers get no more than the key and content type, so job, run and hold ids go to
    // the gateway alone.
    if (!gateway) return h;
    set_valid("X-Velmora-Client-Version", std::string(kClientVersion));
    set_valid("X-Velmora-Request-Id", request_id ? *request_id : new_request_id());
    static constexpr std::array<std::pair<const char*, const char*>, 4> run_headers = {{
        {"X-Velmora-Job-Id", "VELMORA_JOB_ID"},
        {"X-Velmora-Job-Claim-Id", "VELMORA_JOB_CLAIM_ID"},
        {"X-Velmora-Run-Id", "VELMORA_RUN_ID"},
        {"X-Velmora-Hold-Id", "VELMORA_CREDIT_HOLD_ID"},
    }};
    // The environment is read for each request, so a hold id set later appears from the next call
    // on. Unset or blank variables add no header.
    for (const auto& [header, variable] : run_headers) {
        if (auto v = trimmed_env(variable)) set_valid(header, *v);
    }
    return h;
}

// Sends only the last user message; system text and earlier turns are not passed on. From user
// "a", assistant "b", user "c", the gateway gets "c".
Json gateway_chat_body(const ChatCall& call) {
    Json body = Json::object();
    body["task"] = call.task.value_or("chat");
    body["model"] = call.model;
    body["max_tokens"] = call.max_tokens;
    const auto last_user = std::find_if(call.messages.rbegin(), call.messages.rend(),
                                        [](const ChatMessage& m) { return m.role == "user"; });
    // Plain text goes under "user" and structured content, such as a list of parts, under
    // "user_content". With no user message at all, "user" is sent empty.
    if (last_user == call.messages.rend()) {
        body["user"] = "";
    } else if (last_user->content.is_string()) {
        body["user"] = last_user->content;
    } else {
        body["user_content"] = last_user->content;
    }
    return body;
}

Json openai_chat_body(const ChatCall& call) {
    Json messages = Json::array();
    for (const auto& m : call.messages) messages.push_back(m.to_json());
    return Json{{"model", call.model}, {"max_tokens", call.max_tokens}, {"messages", std::move(messages)}};
}

// Missing or malformed usage gives zero counts, not an error. The total is the one reported, not a
// sum of the other two.
TokenUsage token_usage_from(const Json& reply) {
    TokenUsage u;
    const auto it = reply.find("usage");
    if (!reply.is_object() || it == reply.end() || !it->is_object()) return u;
    u.prompt_tokens = usage_field(*it, "prompt_tokens");
    u.completion_tokens = usage_field(*it, "completion_tokens");
    u.total_tokens = usage_field(*it, "total_tokens");
    return u;
}

// Fails only on a bad status or on text that is not JSON. A valid reply without the expected
// message, such as {"choices": []}, succeeds with no content taken from it, and callers can look
// in raw.
LlmResult<ChatResponse> parse_chat_response(std::uint16_t status, std::string_view body, const std::string& model) {
    const std::string text = core::utf8_lossy(body);
    if (status < 200 || status > 299) {
        if (status == 428) return std::unexpected(LlmError::missing_hold());
        return std::unexpected(LlmError::status_error(status, text));
    }
    auto json = core::parse_json(text);
    if (!json) return std::unexpected(LlmError::invalid_response(json.error().message));
    ChatResponse r;
    r.model = model;
    if (json->is_object()) {
        const auto choices = json->find("choices");
        if (choices != json->end() && choices->is_array() && !choices->empty()) {
            const Json& first = (*choices)[0];
            // contains must come before the lookup, because operator[] on a const object requires
            // the key to exist.
            if (first.is_object() && first.contains("message") && first["message"].is_object()) {
                const Json& message = first["message"];
                if (const auto c = message.find("content"); c != message.end() && c->is_string())
                    r.content = c->get<std::string>();
            }
        }
        // The requested model, set above, stands unless the reply names the one that answered.
        if (const auto m = json->find("model"); m != json->end() && m->is_string()) r.model = m->get<std::string>();
    }
    r.usage = token_usage_from(*json);
    // The move comes last, as content, model and usage are all read from json first.
    r.raw = std::move(*json);
    return r;
}

std::string new_request_id() {
    uuid_t id;
    uuid_generate_random(id);
    // A UUID in text form has 36 characters, and uuid_unparse_lower adds a closing NUL; the
    // returned string leaves the NUL out.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

// The environment can redirect the gateway in development builds only. An override that trims down
// to nothing, such as "/", falls back to the built-in endpoint.
std::string engine_gateway_base(const core::BuildConfig& build) {
    if (build.dev_build) {
        if (auto v = core::env_text("VELMORA_PROXY_URL")) {
            std::string base = strip_trailing_slashes(core::trim_unicode(*v));
            if (!base.empty()) return base;
        }
    }
    return strip_trailing_slashes(core::trim_unicode(build.gateway_endpoint));
}

// Values are in seconds, and each falls back separately. Call this before LlmClient::create, which
// fixes the HTTP timeouts from them.
void read_timeouts_from_env(LlmClientConfig& config) {
    config.connect_timeout_s = core::env_f64_or("PELLIX_LLM_CONNECT_TIMEOUT_S", 10.0);
    config.read_timeout_s = core::env_f64_or("PELLIX_LLM_READ_TIMEOUT_S", 240.0);
    config.write_timeout_s = core::env_f64_or("PELLIX_LLM_WRITE_TIMEOUT_S", 10.0);
    config.pool_timeout_s = core::env_f64_or("PELLIX_LLM_POOL_TIMEOUT_S", 10.0);
}

// The one token serves as api_key on the completions route and as user_token on the task route.
// With base "B", these post to "B/v1/chat/completions" and "B/api/gateway/chat".
LlmResult<LlmClient> gateway_client(const core::BuildConfig& build) {
    auto token = trimmed_env("VELMORA_USER_TOKEN");
    if (!token) return std::unexpected(LlmError::missing_env("VELMORA_USER_TOKEN"));
    const std::string base = engine_gateway_base(build);
    LlmClientConfig config;
    config.api_key = *token;
    config.base_url = base + "/v1";
    config.proxy_url = base;
    config.user_token = *token;
    read_timeouts_from_env(config);
    config.provider = LlmProvider::Gateway;
    return LlmClient::create(std::move(config));
}

LlmResult<LlmClient> llm_client_for_provider(std::string_view provider, const core::BuildConfig& build) {
    // In a gateway-only release the requested name is not even looked at, so "openai", "fake" and
    // unknown names all get the gateway.
    if (build.gateway_only_release) return gateway_client(build);
    const std::string name = ascii_lower(core::trim_unicode(provider));
    if (name == "gateway") return gateway_client(build);
    LlmClientConfig config;
    read_timeouts_from_env(config);
    if (name == "fake") {
        config.provider = LlmProvider::Fake;
        return LlmClient::create(std::move(config));
    }
    for (const auto& p : kOpenAiCompatible) {
        if (name != p.name) continue;
        auto key = trimmed_env(p.key_env);
        // A missing key is reported here, when the client is built, not at the first chat.
        if (!key) return std::unexpected(LlmError::missing_env(p.key_env));
        config.api_key = *key;
        config.base_url = std::string(p.base_url);
        config.provider = p.provider;
        return LlmClient::create(std::move(config));
    }
    // Reports the name as the caller wrote it, before trimming and lower-casing.
    return std::unexpected(LlmError::unknown_provider(std::string(provider)));
}

}  // namespace velmora::llm
