/*
 * Builds an LlmError for each kind of failure, with every factory filling only the fields its kind
 * needs, and renders it as one message by reading those same fields back.
 */
#include "velmora/llm/error.hpp"

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"

namespace velmora::llm {

// Carries the variable's name, never its value.
LlmError LlmError::missing_env(std::string variable) {
    LlmError e;
    e.kind = Kind::MissingEnv;
    e.text = std::move(variable);
    return e;
}

LlmError LlmError::unknown_provider(std::string name) {
    LlmError e;
    e.kind = Kind::UnknownProvider;
    e.text = std::move(name);
    return e;
}

// The transport error is kept whole, so its own kind stays available beside the text that display
// prints.
LlmError LlmError::http(TransportError error) {
    LlmError e;
    e.kind = Kind::Http;
    e.transport = std::move(error);
    return e;
}

// Encoding is repaired before the cut, so the 300 limit applies to valid text.
LlmError LlmError::status_error(std::uint16_t status, std::string_view body) {
    LlmError e;
    e.kind = Kind::Status;
    e.status = status;
    e.body = core::truncate_chars(core::utf8_lossy(body), 300);
    return e;
}

LlmError LlmError::gateway_job(std::uint16_t status, std::string code, std::string message) {
    LlmError e;
    e.kind = Kind::GatewayJob;
    e.status = status;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

LlmError LlmError::missing_hold() {
    LlmError e;
    e.kind = Kind::MissingHold;
    return e;
}

LlmError LlmError::invalid_response(std::string message) {
    LlmError e;
    e.kind = Kind::InvalidResponse;
    e.text = std::move(message);
    return e;
}

std::string LlmError::display() const {
    // The note goes last, after "; ". Clearing it on the copy ends the recursion after one step:
    // variable "X" with note "N" gives "missing environment variable X; N".
    if (!note.empty()) {
        LlmError plain = *this;
        plain.note.clear();
        return fmt::format("{}; {}", plain.display(), note);
    }
    switch (kind) {
        case Kind::MissingEnv: return fmt::format("missing environment variable {}", text);
        case Kind::UnknownProvider: return fmt::format("unknown LLM provider: {}", text);
        case Kind::Http: return fmt::format("HTTP request failed: {}", transport.text);
        case Kind::Status: return fmt::format("LLM HTTP {}: {}", status, body);
        case Kind::GatewayJob: return fmt::format("Gateway job HTTP {} {}: {}", status, code, message);
        case Kind::MissingHold: return std::string(kMissingHoldText);
        case Kind::InvalidResponse: return fmt::format("invalid LLM response: {}", text);
    }
    return text;
}

}  // namespace velmora::llm
