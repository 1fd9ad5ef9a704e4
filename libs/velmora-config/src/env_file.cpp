/*
 * Reads KEY=VALUE files into the process environment and rewrites such files on disk. Loading and
 * rewriting share split_lines and parse_env_line, so both agree on which lines are assignments.
 * Loading hands accepted pairs to core::env_set at once, and the environment built up so far
 * decides whether later lines still count. Rewriting gathers the new text in memory and writes it
 * in one step, after the pairs are checked and the old file is read.
 */
#include "velmora/config/env_file.hpp"

#include <algorithm>
#include <unordered_set>

#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::config {

using core::VelmoraError;

namespace {

// Lines split at LF; a CR right before the LF belongs to the separator; a final LF starts nothing.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        // On a last line without LF nothing is cut, so a trailing CR there stays part of the line.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Loops because a file can start with several marks in a row.
std::string_view strip_boms(std::string_view s) {
    while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    return s;
}

}  // namespace

// Removes one layer only, so ''a'' becomes 'a'. The length check keeps a lone quote from matching
// itself as both first and last character.
std::string strip_matching_quotes(std::string_view value) {
    if (core::char_count(value) >= 2) {
        const char first = value.front(), last = value.back();
        if ((first == '\'' || first == '"') && first == last) return std::string(value.substr(1, value.size() - 2));
    }
    return std::string(value);
}

// Splits at the first '=', so A=b=c gives the value b=c. Trimming comes before unquoting, which
// lets spaces inside quotes survive. A '#' after the start of the line is ordinary text.
std::optional<EnvLine> parse_env_line(std::string_view raw) {
    const auto line = strip_boms(core::trim_unicode(raw));
    if (line.empty() || line.starts_with('#')) return std::nullopt;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = core::trim_unicode(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    return EnvLine{std::string(key), strip_matching_quotes(core::trim_unicode(line.substr(eq + 1)))};
}

bool env_unset_or_blank(const std::string& key) {
    const auto raw = core::env_raw(key);
    return !raw || core::is_blank(core::utf8_lossy(*raw));
}

core::Status load_env_file(const fs::path& path, bool override) {
    std::error_code ec;
    // A path whose status can't be read, a missing file included, counts as nothing to load and
    // succeeds. One that exists but can't be read is an error.
    fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) return {};
    auto text = core::read_text_file(path);
    if (!text) return std::unexpected(text.error());
    for (const auto line : split_lines(*text)) {
        const auto parsed = parse_env_line(line);
        if (!parsed) continue;
        const bool credential = std::ranges::find(CREDENTIAL_ENV_KEYS, parsed->key) != CREDENTIAL_ENV_KEYS.end();
        // A refused name or value (NUL, '=') is skipped; loading must not stop the program.
        if ((override && credential) || env_unset_or_blank(parsed->key)) core::env_set(parsed->key, parsed->value);
    }
    return {};
}

// The second file goes first and fills only gaps; main then replaces credentials but leaves other
// keys that are already nonblank. An error in the second file stops main from loading.
core::Status load_env_files(const fs::path& main, const std::optional<fs::path>& second) {
    if (second) {
        if (auto r = load_env_file(*second, false); !r) return r;
    }
    return load_env_file(main, true);
}

// Checks every pair before touching the disk, so one bad pair leaves the file and its folders as
// they were.
core::Status upsert_env_file(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [key, value] : pairs) {
        const auto bad = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
        if (key.empty() || bad(key) || bad(value) || key.find('=') != std::string::npos)
            return core::fail_message("refusing to write .env key " + core::utf8_lossy(key) +
                                      ": keys and values must not contain line breaks or NUL");
    }
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return core::fail(VelmoraError::from_error_code(parent, ec));
    }
    std::string existing;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing and fails at the
    // read instead of passing for an empty file.
    if (fs::exists(fs::symlink_status(path, ec))) {
        auto text = core::read_text_file(path);
        if (!text) return std::unexpected(text.error());
        existing = std::move(*text);
    }
    const auto value_for = [&](const std::string& key) -> const std::string* {
        // With duplicate keys in pairs, the first one wins.
        for (const auto& [k, v] : pairs)
            if (k == key) return &v;
        return nullptr;
    };
    std::vector<std::string> out;
    std::unordered_set<std::string> met;
    for (const auto line : split_lines(existing)) {
        const auto parsed = parse_env_line(line);
        const std::string* value = parsed ? value_for(parsed->key) : nullptr;
        if (!value) {
            out.emplace_back(line);
            continue;
        }
        // The first line with this key takes the new value in place; later lines with the same key
        // are dropped.
        if (met.insert(parsed->key).second) out.push_back(parsed->key + "=" + *value);
    }
    for (const auto& [key, value] : pairs)
        if (met.insert(key).second) out.push_back(key + "=" + value);
    // Each line gets its own LF, so CRLF endings turn into LF and a last line without LF gains
    // one.
    std::string text;
    for (const auto& l : out) text += l + "\n";
    return core::atomic_write(path, text, {.mode = 0600});
}

}  // namespace velmora::config
