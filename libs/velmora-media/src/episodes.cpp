/*
 * Turns a folder of episode videos into the inputs of one ffmpeg concat run. The folder listing is
 * filtered by extension, put in natural order and stripped of the output file; other functions
 * then build the output name, the list file, the command line and a manifest of where each episode
 * starts. The merged name follows a fixed pattern that the listing recognises and leaves out, so
 * an earlier result is not merged again. A change to that pattern must therefore be made in both
 * the function that writes it and the one that recognises it.
 */
#include "velmora/media/episodes.hpp"

// Must be defined before pcre2.h is included: it maps the generic pcre2_ names to the 8-bit
// library, which reads UTF-8 from a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::media {

using core::VelmoraError;

// Text sorts before a number, numbers compare by value and text by bytes. So 2 comes before 10,
// and "01" and "1" are equal.
std::strong_ordering NaturalKeyPart::operator<=>(const NaturalKeyPart& other) const {
    if (is_number != other.is_number) return is_number ? std::strong_ordering::greater : std::strong_ordering::less;
    if (is_number) return number <=> other.number;
    return text.compare(other.text) <=> 0;
}

namespace {

// The last component as written: "a/b/" names b; "..", "." and a root name nothing.
std::optional<std::string> file_name_of(const fs::path& path) {
    fs::path p = path;
    // A trailing slash leaves an empty filename, so "a/b/" steps back to "a/b". The root has no
    // relative part and keeps its empty name.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    std::string name = p.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Text after the last dot of the name; none when the only dot opens the name.
std::optional<std::string> extension_of(const std::string& name) {
    // "a.b.mp4" gives "mp4", ".mp4" gives nothing, and "a." gives an empty extension rather than
    // none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string stem_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A compiled Unicode pattern whose "$" means the very end, as in the episode-mark rules.
class Pattern {
public:
    // If the pattern does not compile, code_ stays null and remove_first returns its text
    // unchanged.
    explicit Pattern(const char* pattern) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The text with its first match removed.
    std::string remove_first(const std::string& text) const {
        if (!code_) return text;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
        // A negative result covers both no match and an error such as invalid UTF-8; either way
        // the text is left alone.
        if (rc < 0) return text;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        // The first offset pair holds the byte range of the whole match: in "Show_E01" it is 5 to
        // 8, which leaves "Show_".
        return text.substr(0, ov[0]) + text.substr(ov[1]);
    }

private:
    pcre2_code* code_ = nullptr;
};

std::string escape_controls(std::string_view text) {
    std::string out;
    // Read as unsigned, so the bytes of multi-byte UTF-8 characters lie above 0x7f and pass
    // through; 0x1b becomes the four characters \x1b.
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

// Judges the name alone and never touches the disk; callers that need a regular file check that
// themselves.
bool is_video_file(const fs::path& path) {
    const auto name = file_name_of(path);
    if (!name) return false;
    const auto ext = extension_of(*name);
    if (!ext || !core::is_valid_utf8(*ext)) return false;
    std::string lower = *ext;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const char* known : {"mp4", "mov", "mkv", "m4v", "avi", "flv", "ts", "webm"})
        if (lower == known) return true;
    return false;
}

// Splits the lowercased name, extension included, into alternating text and digit runs: "Ep10.mp4"
// becomes "ep", 10, ".mp", 4. A missing or non-UTF-8 name gives an empty key.
NaturalSortKey natural_sort_key(const fs::path& path) {
    auto name = file_name_of(path);
    const std::string lower = (name && core::is_valid_utf8(*name)) ? core::to_lower_unicode(*name) : std::string{};
    NaturalSortKey key;
    std::size_t i = 0;
    while (i < lower.size()) {
        const bool digits = is_ascii_digit(lower[i]);
        std::size_t j = i;
        while (j < lower.size() && is_ascii_digit(lower[j]) == digits) ++j;
        NaturalKeyPart part;
        if (digits) {
            part.is_number = true;
            std::uint64_t value = 0;
            bool overflow = false;
            for (std::size_t k = i; k < j && !overflow; ++k) {
                const auto d = static_cast<std::uint64_t>(lower[k] - '0');
                // Tests for overflow without causing it. At 1844674407370955161 a next digit of 5
                // still fits, while 6 would pass the 64-bit maximum; such a run then counts as 0.
                if (value > (UINT64_MAX - d) / 10) overflow = true;
                else value = value * 10 + d;
            }
            part.number = overflow ? 0 : value;
        } else {
            part.text = lower.substr(i, j - i);
        }
        key.push_back(std::move(part));
        i = j;
    }
    return key;
}

fs::path merged_video_name(const std::vector<fs::path>& episodes) {
    // Matches an episode mark only at the very end of the stem, so "Show S01E02" leaves "Show "
    // and the second pattern drops the space. A bare number, as in "Show 01", is not a mark and
    // stays.
    static const Pattern episode_mark(R"((第?\s*\d+\s*集|s\d+e\d+|ep?\d+)$)");
    static const Pattern trailing_separators(R"([-_\s]+$)");

    const fs::path first = episodes.empty() ? fs::path("episodes.mp4") : episodes.front();
    const auto name = file_name_of(first);
    std::string stem = "episodes";
    if (name && core::is_valid_utf8(stem_of(*name))) stem = stem_of(*name);

    std::string title = trailing_separators.remove_first(episode_mark.remove_first(stem));
    title = std::string(core::trim_unicode(title));
    const fs::path folder = first.parent_path();
    // The stem was nothing but a mark, so the folder supplies the title: twelve episodes starting
    // with Show/E01.mp4 give Show/Show_merged_12episodes.mp4.
    if (title.empty()) {
        const auto folder_name = file_name_of(folder);
        title = (folder_name && core::is_valid_utf8(*folder_name)) ? *folder_name : "episodes";
    }
    std::string ext = "mp4";
    if (name) {
        if (auto e = extension_of(*name); e && core::is_valid_utf8(*e)) ext = core::to_lower_unicode(*e);
    }
    const std::string merged = fmt::format("{}_merged_{}episodes.{}", title, episodes.size(), ext);
    if (!name) return fs::path(".") / merged;
    return folder / merged;
}

bool is_merged_video_name(const fs::path& path) {
    if (!is_video_file(path)) return false;
    // The name can be dereferenced because is_video_file has already refused a path without one.
    const std::string stem = stem_of(*file_name_of(path));
    constexpr std::string_view tail = "episodes", mark = "_merged_";
    if (!stem.ends_with(tail)) return false;
    std::size_t i = stem.size() - tail.size();
    const std::size_t digits_end = i;
    while (i > 0 && is_ascii_digit(stem[i - 1])) --i;
    // At least one digit is required between the mark and the tail, so "Show_merged_episodes.mp4"
    // counts as an ordinary video.
    if (i == digits_end) return false;
    // The size test comes first because the unsigned subtraction would wrap for a short stem.
    return i >= mark.size() && std::string_view(stem).substr(i - mark.size(), mark.size()) == mark;
}

std::string concat_list_line(const fs::path& path) {
    const std::string text = core::utf8_lossy(tool_path_arg(path));
    std::string quoted;
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return "file '" + quoted + "'";
}

Status write_concat_list(const fs::path& list, const std::vector<fs::path>& episodes) {
    std::string content;
    for (const auto& episode : episodes) {
        const std::string& raw = episode.native();
        // The list holds one entry per line, so a newline in a path would split its entry. The
        // refusal comes before the write, leaving an existing list file untouched.
        if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            return core::fail_message(fmt::format("episode path holds a control character: {}",
                                                  escape_controls(core::utf8_lossy(raw))));
        content += concat_list_line(episode);
        content += '\n';
    }
    return core::atomic_write(list, content);
}

Argv concat_args(const fs::path& ffmpeg, const fs::path& list, const fs::path& output) {
    // The concat demuxer refuses absolute paths unless "-safe 0" is given, and the list holds
    // absolute ones. "-c copy" joins the streams without re-encoding.
    return {ffmpeg.string(), "-y", "-f", "concat", "-safe", "0", "-i", tool_path_arg(list), "-c", "copy",
            tool_path_arg(output)};
}

core::Json build_episode_manifest(const std::vector<fs::path>& episodes, const std::vector<double>& durations) {
    auto list = core::Json::array();
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        const auto name = file_name_of(episodes[i]);
        core::Json entry = core::Json::object();
        entry["episode"] = i + 1;
        entry["filename"] = (name && core::is_valid_utf8(*name)) ? *name : std::string{};
        entry["path"] = core::utf8_lossy(episodes[i].native());
        entry["duration"] = i < durations.size() ? round_ms(durations[i]) : 0.0;
        list.push_back(std::move(entry));
    }
    auto boundaries = core::Json::array();
    double sum = 0;
    // Gives the start of each episode after the first: durations 10.5, 20 and 30 put episode 2 at
    // 10.5 and episode 3 at 30.5. Writing i + 1 on the left avoids wrapping below zero on an empty
    // list.
    for (std::size_t i = 0; i + 1 < durations.size(); ++i) {
        // The running sum stays unrounded and only the printed value is rounded, so rounding
        // errors do not pile up over many episodes.
        sum += durations[i];
        boundaries.push_back(core::Json{{"episode", i + 2}, {"timecode", round_ms(sum)}});
    }
    core::Json manifest = core::Json::object();
    manifest["boundaries"] = std::move(boundaries);
    manifest["episodes"] = std::move(list);
    manifest["schema_version"] = "1.0";
    manifest["source"] = "episode_manifest";
    return manifest;
}

Result<EpisodeInputs> episode_inputs(const fs::path& folder, const std::optional<fs::path>& output) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(folder, ec));
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto path = it->path();
        // A separate error code keeps one unreadable entry from ending the whole listing.
        std::error_code entry_ec;
        if (!fs::is_regular_file(path, entry_ec) || !is_video_file(path) || is_merged_video_name(path)) continue;
        auto canonical = fs::canonical(path, entry_ec);
        found.push_back(entry_ec ? path : canonical);
    }
    // Listing order is arbitrary here; names first make equal keys (ep01, ep1) come out the same every run.
    std::sort(found.begin(), found.end());
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return natural_sort_key(a) < natural_sort_key(b);
    });

    EpisodeInputs inputs;
    inputs.output = output ? *output : merged_video_name(found);
    // The weak form accepts an output that does not exist yet.
    const auto output_abs = fs::weakly_canonical(fs::absolute(inputs.output, ec), ec);
    for (auto& path : found) {
        std::error_code same_ec;
        // The output may already lie in the folder from an earlier run, and ffmpeg must not read
        // the file it is writing. The equivalence test also catches the same file under another
        // name, such as a hard link.
        if (!output_abs.empty() && (path == output_abs || fs::equivalent(path, output_abs, same_ec))) continue;
        inputs.files.push_back(std::move(path));
    }
    // Counted after the output was taken out, so one episode plus an old result is still too few.
    if (inputs.files.size() < 2) return core::fail_message("need at least 2 episode video files to concat");
    return inputs;
}

}  // namespace velmora::media
