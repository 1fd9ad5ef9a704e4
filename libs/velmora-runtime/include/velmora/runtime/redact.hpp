#pragma once
// Masks secrets in a text before it is shown or stored (error.json, runs.json, stderr, logs and
// failure messages sent to the gateway).
#include <string>
#include <string_view>

namespace velmora::runtime {

// Provider keys (OpenAI project and generic secret keys, Google API keys), the assignments
// OPENAI_API_KEY=, GEMINI_API_KEY=, DEEPSEEK_API_KEY=, OPENAI_ADMIN_KEY=, VELMORA_USER_TOKEN=
// (also as "NAME: value"), "Bearer <token>" values, the credentials of Authorization headers of
// any scheme and of X-Auth-Token / X-Api-Key style headers, and the exact current values of
// VELMORA_USER_TOKEN and OPENAI_ADMIN_KEY are replaced by markers such as "[REDACTED_OPENAI_KEY]".
std::string redact_secrets(std::string_view text);

}  // namespace velmora::runtime
