#pragma once
// The user's character table (`--characters`, and the desktop's roster before it saves it).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::contracts {

// Every rejection starts with this, so a user sees at once which input failed.
inline constexpr std::string_view USER_CHARACTERS_ERROR_PREFIX = "人物表不合格：";
inline constexpr double USER_CHARACTER_CONFIDENCE = 0.8;

// The table {"characters": [...]} checked strictly; on success a new document whose entries
// keep their extra keys and get the trimmed `name`, trimmed de-duplicated `aliases` and
// `confidence` 0.8. The error is the first problem found, prefixed as above.
std::expected<core::Json, std::string> parse_user_characters(const core::Json& document);

// Reads the file as UTF-8 JSON (Io / Json errors naming it) and checks it; a rejected table is a
// Message error with the text above.
core::Result<core::Json> read_user_characters(const std::filesystem::path& path);

}  // namespace velmora::contracts
