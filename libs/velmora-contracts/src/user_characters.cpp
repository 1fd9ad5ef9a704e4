/*
 * Turns a user's JSON table of characters into a normalized one, or into a single message that
 * says what to correct. `read_user_characters` loads the document and hands it to
 * `parse_user_characters`, which checks the top level, then each entry, then the entries against
 * each other. The last step needs all entries, so they are also gathered in a plain list beside
 * the JSON output. The first problem ends the work, and no partial table is returned.
 */
#include "velmora/contracts/user_characters.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "detail.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::contracts {
namespace {

// Puts the common prefix in front of each message from the parser, so the checks pass only the
// specific part.
std::unexpected<std::string> reject(std::string_view message) {
    return std::unexpected(std::string(USER_CHARACTERS_ERROR_PREFIX) + std::string(message));
}

std::string entry_label(std::size_t position) { return fmt::format("第 {} 条", position); }

// The trimmed name and distinct aliases of one entry, kept for the comparison between entries
// after the main loop.
struct Entry {
    std::string name;
    std::vector<std::string> aliases;
};

// A name or alias must not hold the script's speaker separator nor look like a metadata line.
std::optional<std::string> name_problem(const std::string& text, const std::string& label) {
    // Both the full-width and the ASCII colon are refused, since either can end the speaker part
    // of a script line: "甲:乙" would read as speaker 甲.
    if (text.find("：") != std::string::npos || text.find(':') != std::string::npos)
        return fmt::format("「{}」含冒号（{}）", text, label);
    if (const auto prefix = metadata_prefix_of(text))
        return fmt::format("「{}」以元数据前缀「{}」开头（{}）", text, *prefix, label);
    return std::nullopt;
}

}  // namespace

std::expected<core::Json, std::string> parse_user_characters(const core::Json& document) {
    if (!document.is_object())
        return reject(fmt::format("顶层必须是对象 {{\"characters\": [...]}}，收到的是{}。格式见 docs/characters.md",
                                  document.is_array() ? "裸数组" : "别的类型"));
    std::vector<std::string> extra_keys;
    for (const auto& [key, value] : document.items())
        if (key != "characters") extra_keys.push_back(key);
    // Sorting makes the message independent of the order in which the document yields its keys.
    std::ranges::sort(extra_keys);
    if (!extra_keys.empty()) return reject("顶层只认 characters 一个键，多出来的键：" + detail::join(extra_keys, "、"));
    const auto characters = document.find("characters");
    if (characters == document.end() || !characters->is_array())
        return reject("缺少 characters 数组（顶层必须是 {\"characters\": [...]}）");
    if (characters->empty()) return reject("characters 是空数组，没有可用的人物");

    std::vector<Entry> entries;
    auto normalized = core::Json::array();
    for (std::size_t i = 0; i < characters->size(); ++i) {
        const auto& item = (*characters)[i];
        const auto label = entry_label(i + 1);
        if (!item.is_object()) return reject(label + "不是对象");
        const auto name_it = item.find("name");
        if (name_it == item.end() || !name_it->is_string() || core::is_blank(name_it->get_ref<const std::string&>()))
            return reject(label + "缺少非空的 name");
        Entry entry{std::string(core::trim_unicode(name_it->get_ref<const std::string&>())), {}};

        // A missing key and an explicit null both mean no aliases; the output then carries an
        // empty array.
        if (const auto aliases = item.find("aliases"); aliases != item.end() && !aliases->is_null()) {
            if (!aliases->is_array()) return reject(fmt::format("{}（{}）的 aliases 不是数组", label, entry.name));
            for (const auto& alias : *aliases) {
                if (!alias.is_string()) return reject(fmt::format("{}（{}）的 aliases 里有非字符串项", label, entry.name));
                const auto text = core::trim_unicode(alias.get_ref<const std::string&>());
                if (text.empty()) return reject(fmt::format("{}（{}）的 aliases 里有空字符串", label, entry.name));
                // Duplicates are judged after trimming, so " 小明" and "小明" become one alias, and
                // the first position is kept.
                if (std::ranges::find(entry.aliases, text) == entry.aliases.end()) entry.aliases.emplace_back(text);
            }
        }

        // Checked on the trimmed values, the same ones that go into the output.
        if (auto problem = name_problem(entry.name, label)) return reject(*problem);
        for (const auto& alias : entry.aliases)
            if (auto problem = name_problem(alias, label)) return reject(*problem);

        // Starting from a copy keeps any further keys the user gave the entry. `name` and
        // `aliases` are replaced by their cleaned forms, and a `confidence` from the user is
        // overwritten.
        core::Json out = item;
        out["name"] = entry.name;
        out["aliases"] = entry.aliases;
        out["confidence"] = USER_CHARACTER_CONFIDENCE;
        normalized.push_back(std::move(out));
        entries.push_back(std::move(entry));
    }

    // An alias that is another entry's name would hide that character; one shared by two entries
    // could not say whom it means.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Compares exact trimmed strings. `j != i` means an alias equal to its own entry's name is
        // accepted.
        for (const auto& alias : entries[i].aliases) {
            for (std::size_t j = 0; j < entries.size(); ++j)
                if (j != i && alias == entries[j].name)
                    return reject(fmt::format("「{}」既是第 {} 条的别名，又是第 {} 条的 name——那个人会从名册里消失",
                                              alias, i + 1, j + 1));
            for (std::size_t j = 0; j < entries.size(); ++j)
                if (j != i && std::ranges::find(entries[j].aliases, alias) != entries[j].aliases.end())
                    return reject(fmt::format("「{}」同时是第 {} 条和第 {} 条的别名", alias, i + 1, j + 1));
        }
    }
    return core::Json{{"characters", std::move(normalized)}};
}

core::Result<core::Json> read_user_characters(const std::filesystem::path& path) {
    // A read failure is passed on as it is, while the parser's plain text has to be wrapped by
    // `fail_message` to fit the Result type.
    auto document = core::read_json_checked(path);
    if (!document) return std::unexpected(document.error());
    auto table = parse_user_characters(*document);
    if (!table) return core::fail_message(std::move(table.error()));
    return std::move(*table);
}

}  // namespace velmora::contracts
