#pragma once
// Offline answers for every pipeline task, built from the call's own fenced JSON payload, so a
// whole run can be made without network or cost.
#include <optional>

#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"

namespace velmora::llm {

// The first ```json fenced document found depth-first in the last user message's content.
std::optional<core::Json> fake_payload(const ChatCall& call);
std::optional<core::Json> find_fenced_json(const core::Json& value);

// Never fails, never blocks; reads PELLIX_FAKE_SCRIPT_OMIT_TAIL for the screenplay task.
ChatResponse fake_chat_response(const ChatCall& call);

}  // namespace velmora::llm
