#pragma once
// .env files: loading into the process environment and rewriting a few keys in place.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/error.hpp"

namespace velmora::config {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 5> CREDENTIAL_ENV_KEYS = {
    "OPENAI_API_KEY", "OPENAI_ADMIN_KEY", "GEMINI_API_KEY", "DEEPSEEK_API_KEY", "VELMORA_USER_TOKEN"};

struct EnvLine {
    std::string key;
    std::string value;
};

// One line read by the .env rules; nothing for blanks, comments and lines that set nothing.
std::optional<EnvLine> parse_env_line(std::string_view line);
std::string strip_matching_quotes(std::string_view value);
bool env_unset_or_blank(const std::string& key);

// Missing file: success, nothing set. With `override`, credential keys always take the file's value.
core::Status load_env_file(const fs::path& path, bool override);
// The second file (without override) first, then the main file (with override).
core::Status load_env_files(const fs::path& main, const std::optional<fs::path>& second);
// Replaces the first line of each key, drops its repeats, appends missing keys; written atomically
// with mode 0600. A key or value with CR, LF or NUL, or a key with '=', is refused.
core::Status upsert_env_file(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace velmora::config
