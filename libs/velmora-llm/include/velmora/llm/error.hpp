#pragma once
// The error value of every LLM and gateway operation. Its display texts are matched by substring
// downstream (error classification, retry decisions), so they are fixed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::llm {

// BrokenBody: the status line arrived but the connection failed before the body ended (a time-out
// stays Timeout), so a caller can tell "unreadable reply" from "no reply".
enum class TransportKind { Timeout, Connect, Other, BrokenBody };

// A failure below HTTP: connection, TLS, time-out, body read, client set-up.
struct TransportError {
    TransportKind kind = TransportKind::Other;
    std::string text;
    std::uint16_t status = 0;  // BrokenBody: the status that arrived
    // Trying again fails the same way: TLS verification, a reply over the size limit, a request
    // that could not be built.
    bool unmendable = false;

    bool is_timeout() const { return kind == TransportKind::Timeout; }
    bool is_connect() const { return kind == TransportKind::Connect; }
    bool is_broken_body() const { return kind == TransportKind::BrokenBody; }
};

struct LlmError {
    enum class Kind { MissingEnv, UnknownProvider, Http, Status, GatewayJob, MissingHold, InvalidResponse };

    Kind kind = Kind::InvalidResponse;
    std::string text;          // MissingEnv: variable; UnknownProvider: name; InvalidResponse: message
    TransportError transport;  // Http
    std::uint16_t status = 0;  // Status, GatewayJob
    std::string body;          // Status: at most 300 characters
    std::string code;          // GatewayJob
    std::string message;       // GatewayJob
    // InvalidResponse of a hold operation: the hold id the reply named, when it could be read, so a
    // hold the gateway made is not left held because the rest of its reply was unusable.
    std::string hold_id;
    std::string note;  // when set, appended to the display text after "; "

    static LlmError missing_env(std::string variable);
    static LlmError unknown_provider(std::string name);
    static LlmError http(TransportError error);
    // Keeps the first 300 characters (Unicode scalar values) of the body.
    static LlmError status_error(std::uint16_t status, std::string_view body);
    static LlmError gateway_job(std::uint16_t status, std::string code, std::string message);
    static LlmError missing_hold();
    static LlmError invalid_response(std::string message);

    std::string display() const;
};

inline constexpr std::string_view kMissingHoldText =
    "Velmora Gateway 缺少有效冻结单，请升级客户端或检查登录状态";

template <class T>
using LlmResult = std::expected<T, LlmError>;

}  // namespace velmora::llm
