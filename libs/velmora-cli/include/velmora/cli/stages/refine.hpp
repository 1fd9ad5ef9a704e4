#pragma once
// Layer 3 and layer 2.6: naming the speakers a finished script still leaves as placeholders. The
// refine command runs a roster pass, one pass per window of scenes with placeholders and one for
// the appendix of unmatched lines; the residual review asks once about the placeholders left.
// Every model call goes through `refine_chat_json` on the calling thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/llm/throttle.hpp"
#include "velmora/pipeline/refine/edits.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view kRefineSystemText =
    "You are Velmora's JSON validation assistant. Preserve source dialogue text exactly and return only valid JSON.";
inline constexpr std::string_view kLayer3RosterFile = "layer3_roster.json";

// The two-message conversation, the token estimate and the retry policy of every refine call.
core::Result<llm::LlmCallOutcome> refine_chat_json(const llm::LlmClient& client, llm::Throttle& throttle,
                                                   std::string_view provider, std::string_view model,
                                                   std::string_view fallback_model, std::uint32_t max_tokens,
                                                   std::string_view user_text, std::string_view task);

// The request refine_chat_json sends.
llm::ChatRequest refine_chat_request(std::string_view model, std::string_view fallback_model,
                                     std::uint32_t max_tokens, std::string_view user_text, std::string_view task);

// structured_data/characters.json, else characters.json, read as JSON; nothing when neither exists.
core::Result<std::optional<core::Json>> load_refine_characters(const fs::path& work_dir);

// At most `max_chars` characters of the file's text; "" when it does not exist.
core::Result<std::string> read_text_head(const fs::path& path, std::size_t max_chars);

// "no throttle presets for provider \"{}\"" unless the preset table knows the provider.
core::Status check_throttle_provider(std::string_view provider);

// The four optional members of an edits document, each an array when present; other shapes are a
// JSON error naming `path`.
core::Result<pipeline::RefineEdits> read_refine_edits_file(const fs::path& path);

}  // namespace velmora::cli
