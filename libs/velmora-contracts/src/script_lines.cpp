// What counts as a spoken line, on the script side and on the annotation side.
#include <algorithm>

#include <fmt/format.h>

#include "detail.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::contracts {
namespace {

constexpr std::string_view FULLWIDTH_COLON = "：";
constexpr std::string_view ACTION_MARK = "△";

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode(text)); }

// Position and byte length of the first "：" or ":".
std::optional<std::pair<std::size_t, std::size_t>> first_colon(std::string_view line) {
    const auto wide = line.find(FULLWIDTH_COLON);
    const auto ascii = line.find(':');
    if (wide == std::string_view::npos && ascii == std::string_view::npos) return std::nullopt;
    // npos is the largest size_t, so this also holds when there is no full-width colon. In "甲：a:b"
    // the wide colon is at byte 3 and the ASCII one at byte 7, so the split is at 3 and skips 3
    // bytes.
    if (ascii < wide) return std::pair{ascii, std::size_t{1}};
    return std::pair{wide, FULLWIDTH_COLON.size()};
}

std::string_view cut_at(std::string_view text, std::string_view mark) {
    const auto pos = text.find(mark);
    return pos == std::string_view::npos ? text : text.substr(0, pos);
}

}  // namespace

// Anything but an array becomes an empty list, so callers can loop without checking the type
// first.
JsonList json_list(const Json& value) {
    if (!value.is_array()) return {};
    return value.get_ref<const Json::array_t&>();
}

// An exact comparison: a forbidden word followed by a bracketed note is not itself forbidden.
bool is_forbidden_speaker(std::string_view speaker) {
    return std::ranges::find(FORBIDDEN_SPEAKERS, speaker) != FORBIDDEN_SPEAKERS.end();
}

// Returns the table entry that matched, not the text; the first match in table order wins.
std::optional<std::string_view> metadata_prefix_of(std::string_view text) {
    for (auto p : METADATA_PREFIXES)
        if (text.starts_with(p)) return p;
    return std::nullopt;
}

// Gives the form in which dialogue is compared. Whitespace at the ends and zero-width characters
// go; inner spaces, punctuation and case stay, so a change in any of these makes two lines differ.
std::string normalize(std::string_view text) {
    const std::string_view body = core::trim_unicode(text);
    if (!core::is_valid_utf8(body)) {
        // Bytes that aren't UTF-8 may join into a zero-width character once another is erased:
        // keep the erase order exactly.
        std::string out(body);
        for (auto zw : ZERO_WIDTH_CHARS) {
            // The search resumes at pos, not after it, because erasing moves the following bytes
            // there and a second zero-width character may come next. An empty table entry would
            // loop forever here and in the pass below.
            for (auto pos = out.find(zw); pos != std::string::npos; pos = out.find(zw, pos)) out.erase(pos, zw.size());
        }
        return out;
    }
    // In UTF-8 each zero-width character is one whole sequence, so one pass drops them all.
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const auto zw = std::ranges::find_if(ZERO_WIDTH_CHARS, [&](std::string_view c) { return body.substr(i).starts_with(c); });
        if (zw != ZERO_WIDTH_CHARS.end()) {
            i += zw->size();
        } else {
            // Copying byte by byte is fine for longer characters: a zero-width sequence starts
            // with a lead byte, which can't match in the middle of another character.
            out.push_back(body[i++]);
        }
    }
    return out;
}

// Keeps absent and blank apart: a missing key or a value of another type gives nullopt, a blank
// string gives "".
std::optional<std::string> str_field(const Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return trimmed(it->get_ref<const std::string&>());
}

// Returns views into text, so the buffer must outlive them. Blank lines are kept, which lets an
// index serve as a line number, but a final newline adds no extra line: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> script_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const bool has_lf = end != std::string_view::npos;
        if (!has_lf) end = text.size();
        auto line = text.substr(start, end - start);
        // A '\r' is dropped as part of "\r\n" and stays at the end of a last line that has no
        // '\n'.
        if (has_lf && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Without a newline, end is text.size(), so start passes it and the loop stops.
        start = end + 1;
    }
    return lines;
}

bool is_on_screen_text_line(std::string_view line) {
    return core::trim_unicode_start(line).starts_with(ON_SCREEN_TEXT_PREFIX);
}

std::optional<DialogueSplit> split_dialogue_line(std::string_view line) {
    // Tested before the colon search, since on-screen text may contain a colon and would otherwise
    // be taken for speech.
    if (is_on_screen_text_line(line)) return std::nullopt;
    const auto colon = first_colon(line);
    if (!colon) return std::nullopt;
    // Neither half is trimmed, and later colons stay in the dialogue.
    return DialogueSplit{std::string(line.substr(0, colon->first)),
                         std::string(line.substr(colon->first + colon->second))};
}

// Reduces a label to the bare name: "小明（低声）OS：走吧" is cut at the bracket and gives "小明", while "小明
// VO：走吧" loses the suffix and then the space.
std::optional<std::string> extract_speaker_from_line(std::string_view line) {
    const auto body = core::trim_unicode(line);
    if (body.empty() || body.starts_with(ACTION_MARK)) return std::nullopt;
    const auto split = split_dialogue_line(body);
    if (!split) return std::nullopt;
    std::string_view speaker = core::trim_unicode(split->speaker);
    // The ASCII bracket is looked for when there is no full-width one.
    speaker = speaker.find("（") != std::string_view::npos ? cut_at(speaker, "（") : cut_at(speaker, "(");
    speaker = core::trim_unicode(speaker);
    // Each suffix once, in this order: a name with VO then OS loses both.
    for (std::string_view suffix : {"OS", "VO", "os", "vo"}) {
        if (speaker.ends_with(suffix)) {
            speaker.remove_suffix(suffix.size());
            speaker = core::trim_unicode(speaker);
        }
    }
    // A label that is all bracket or suffix has no speaker, so the speaker checks skip the line,
    // though script_dialogue_lines still counts its text as dialogue.
    if (speaker.empty()) return std::nullopt;
    return std::string(speaker);
}

// Keeps brackets and suffixes, which extract_speaker_from_line removes, so that a character whose
// name contains a bracket can be recognised.
std::optional<std::string> raw_speaker_label(std::string_view line) {
    const auto body = core::trim_unicode(line);
    if (body.empty() || body.starts_with(ACTION_MARK) || is_on_screen_text_line(body)) return std::nullopt;
    const auto split = split_dialogue_line(body);
    if (!split) return std::nullopt;
    auto label = trimmed(split->speaker);
    if (label.empty()) return std::nullopt;
    return label;
}

// The index in the result starts at 0, unlike the line numbers in findings.
std::vector<ScriptDialogueLine> script_dialogue_lines(std::string_view script_text) {
    std::vector<ScriptDialogueLine> out;
    const auto lines = script_lines(script_text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto body = core::trim_unicode(lines[index]);
        if (body.empty() || body.starts_with(ACTION_MARK) || is_on_screen_text_line(body)) continue;
        const auto split = split_dialogue_line(body);
        if (!split) continue;
        if (metadata_prefix_of(core::trim_unicode(split->speaker))) continue;
        auto text = normalize(split->dialogue);
        // A label with nothing after the colon isn't dialogue.
        if (text.empty()) continue;
        out.push_back({index, std::move(text)});
    }
    return out;
}

std::vector<std::string> extract_script_dialogues(std::string_view script_text) {
    std::vector<std::string> out;
    for (auto& line : script_dialogue_lines(script_text)) out.push_back(std::move(line.text));
    return out;
}

std::string default_dialogue_id(std::string_view shot_id, std::size_t index) {
    // Pads to three digits and grows beyond that: shot "s1" gives d_s1_007 for 7 and d_s1_1000 for
    // 1000.
    return fmt::format("d_{}_{:03}", shot_id, index);
}

std::vector<SourceDialogue> extract_source_dialogues(JsonList annotations) {
    std::vector<SourceDialogue> out;
    for (const auto& element : annotations) {
        const auto shot_id = str_field(element, "shot_id").value_or("");
        if (!element.is_object()) continue;
        const auto dialogue = element.find("dialogue");
        if (dialogue == element.end() || !dialogue->is_array()) continue;
        std::size_t index = 0;
        for (const auto& entry : *dialogue) {
            // Advances for skipped entries too, so a default id reflects the place in the array:
            // after a blank entry 0, entry 1 still gets 001.
            const std::size_t position = index++;
            const auto raw = str_field(entry, "text");
            if (!raw) continue;
            auto text = normalize(*raw);
            if (text.empty()) continue;
            auto id = str_field(entry, "dialogue_id");
            // The default replaces an id that is missing or not a string; a blank one is kept as
            // it is. The last field holds the trimmed text before zero-width characters are
            // dropped.
            out.push_back({shot_id, id ? std::move(*id) : default_dialogue_id(shot_id, position),
                           std::move(text), *raw});
        }
    }
    return out;
}

// Collects names from both the dialogue speakers and the `characters` lists, so a character listed
// without a line is known as well.
SpeakerSet extract_known_speakers(JsonList annotations) {
    SpeakerSet known(ALWAYS_ALLOWED_SPEAKERS.begin(), ALWAYS_ALLOWED_SPEAKERS.end());
    for (const auto& element : annotations) {
        if (!element.is_object()) continue;
        if (const auto dialogue = element.find("dialogue"); dialogue != element.end() && dialogue->is_array()) {
            for (const auto& entry : *dialogue)
                if (auto speaker = str_field(entry, "speaker"); speaker && !speaker->empty())
                    known.insert(std::move(*speaker));
        }
        if (const auto chars = element.find("characters"); chars != element.end() && chars->is_array()) {
            for (const auto& c : *chars)
                if (c.is_string())
                    if (auto name = trimmed(c.get_ref<const std::string&>()); !name.empty()) known.insert(std::move(name));
        }
    }
    // Comes last so that a forbidden token is removed whichever source added it. The match is
    // exact, so a longer name containing the token stays, which the exception in
    // detect_forbidden_speakers relies on.
    for (auto f : FORBIDDEN_SPEAKERS) known.erase(std::string(f));
    return known;
}

}  // namespace velmora::contracts
