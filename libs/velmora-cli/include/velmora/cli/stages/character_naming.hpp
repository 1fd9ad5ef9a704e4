#pragma once
// Character naming: the probe's visual candidates sent in batches to a multimodal model, the
// batch tables merged by one more call when there are several, and the result written as
// structured_data/characters.json.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/cli/program/args.hpp"
#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"

namespace velmora::cli {

// The system instruction of every naming request (1014 bytes).
extern const std::string_view kCharacterNamingInstruction;

// Nothing when the work directory holds no visual probe; else the written table's path.
core::Result<std::optional<std::filesystem::path>> run_character_naming(const NameCharactersArgs& args);

// One naming request (a batch when `is_batch`, else the consolidation); the reply's text.
core::Result<std::string> call_character_naming_model(const llm::LlmClient& client, std::string_view provider,
                                                      std::string_view model, std::vector<core::Json> parts,
                                                      bool is_batch, unsigned batch_index);

}  // namespace velmora::cli
