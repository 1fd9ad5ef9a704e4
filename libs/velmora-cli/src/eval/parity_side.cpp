/*
 * Gathers what one work directory holds for a parity comparison: its script, annotations, aligned
 * rows, item counts and dialogue multisets. load_parity_side drives the rest, first reading the
 * documents and then deriving counts and multisets from those it has in memory. A file that is not
 * there leaves its optional empty and loading goes on, whereas one that is there but cannot be
 * read ends the load with an error. Callers must therefore keep an empty optional apart from a
 * zero count.
 */
#include "velmora/cli/eval/parity_side.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "velmora/cli/eval/script_name.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view kScriptSuffix = "+拉片.md";
// A name containing this mark is dropped from the script candidates even if it ends in the script
// suffix.
constexpr std::string_view kChangeLogMark = "精校变更记录";

// The error_code overload returns false instead of throwing, so a path that cannot be examined is
// treated like one that is not there. Links are followed.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The top-level array of a JSON file, when a regular file is there.
core::Result<std::optional<std::vector<Json>>> optional_json_list(const fs::path& path) {
    // Three outcomes: no regular file gives an empty optional, unreadable JSON or another
    // top-level type gives an error, and an array gives its elements, possibly none.
    if (!is_regular(path)) return std::nullopt;
    auto doc = core::read_json_checked(path);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return core::fail(core::json_shape_error(path, "expected a JSON array"));
    return std::vector<Json>(doc->begin(), doc->end());
}

// The text after the last dot; none when the only dot opens the name.
std::optional<std::string> extension_of(const std::string& name) {
    // "a.b.jpg" gives "jpg", "a." gives an empty extension, and ".jpg" gives none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_jpeg_name(const std::string& name) {
    auto ext = extension_of(name);
    if (!ext || !core::is_valid_utf8(*ext)) return false;
    // Lowercases ASCII letters by hand, so the locale has no say and "A.JPG" counts like "a.jpg".
    for (auto& c : *ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return *ext == "jpg" || *ext == "jpeg";
}

// A missing folder gives an empty optional and an existing folder without JPEG names gives 0.
// Entries are judged by name alone.
core::Result<std::optional<std::uint64_t>> count_keyframes(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    fs::directory_iterator it(folder, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(folder, ec));
    std::uint64_t count = 0;
    // A failed increment turns the iterator into the end iterator, so the loop stops by itself and
    // the check after it picks up the error instead of returning a short count.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (is_jpeg_name(it->path().filename().string())) ++count;
    }
    if (ec) return core::fail(core::VelmoraError::from_error_code(folder, ec));
    return count;
}

// The script named after the directory wins; only without it does the first candidate in sorted
// order stand in.
std::optional<fs::path> find_script(const fs::path& work_dir) {
    const fs::path default_script = work_dir / parity_default_script_name(work_dir);
    if (is_regular(default_script)) return default_script;
    auto candidates = collect_script_candidates(work_dir);
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

// Path components without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

// "drama_output" gives "drama+拉片.md"; a directory without a usable name gives "output+拉片.md".
std::string parity_default_script_name(const fs::path& work_dir) { return work_dir_script_name(work_dir, "output"); }

// Looks only at the spelling of the path and never touches the disk, so the caller learns nothing
// about whether the entry is a regular file.
bool is_script_candidate_file(const fs::path& path) {
    if (!path.has_filename()) return false;
    const std::string name = path.filename().string();
    return core::is_valid_utf8(name) && name.ends_with(kScriptSuffix) && name.find(kChangeLogMark) == std::string::npos;
}

// Errors are not reported: a folder that cannot be opened gives an empty list, and a listing that
// breaks off keeps the names found so far.
std::vector<fs::path> collect_script_candidates(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_script_candidate_file(it->path())) out.push_back(it->path());
    }
    // Directory order is unspecified; sorting by the native string makes the choice of the first
    // candidate in find_script repeatable.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

// Differs from optional_json_list in one case: a document that is not an array counts as absent
// here instead of failing the load.
core::Result<std::optional<std::uint64_t>> count_json_array_file(const fs::path& path) {
    if (!is_regular(path)) return std::nullopt;
    auto doc = core::read_json_checked(path);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return std::nullopt;
    return static_cast<std::uint64_t>(doc->size());
}

// Texts are counted by their normalized form, so two lines that normalize alike give one key with
// count 2. Lines that normalize to nothing are skipped.
DialogueMultiset build_dialogue_multiset(const std::vector<std::string>& texts) {
    DialogueMultiset out;
    for (const auto& text : texts) {
        std::string key = contracts::normalize(text);
        if (!key.empty()) ++out[std::move(key)];
    }
    return out;
}

std::optional<std::string> script_relative_path(const ParitySide& side) {
    if (!side.script_path) return std::nullopt;
    const auto base = components(side.work_dir);
    const auto full = components(*side.script_path);
    // Comparing whole components keeps "/a/work2/x.md" from passing as a file under "/a/work",
    // which a plain string prefix would allow. Links and ".." are compared as spelled, not
    // resolved.
    if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
    fs::path rest;
    for (auto it = full.begin() + static_cast<std::ptrdiff_t>(base.size()); it != full.end(); ++it) rest /= *it;
    std::string text = core::utf8_lossy(rest.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

core::Result<std::optional<std::uint64_t>> file_size_if_present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    // errno is saved at once because later calls may overwrite it. Only "no such file" and "not a
    // directory" mean absent; a permission error, for example, is returned as a failure.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return core::fail(core::VelmoraError::from_errno(path, err));
}

core::Result<ParitySide> load_parity_side(const fs::path& work_dir) {
    const fs::path structured = work_dir / "structured_data";
    ParitySide side;
    side.work_dir = work_dir;

    side.script_path = find_script(work_dir);
    if (side.script_path) {
        auto text = core::read_text_file(*side.script_path);
        if (!text) return std::unexpected(text.error());
        side.script_text = std::move(*text);
    }
    auto aligned = optional_json_list(structured / "aligned_data.json");
    if (!aligned) return std::unexpected(aligned.error());
    side.aligned_rows = std::move(*aligned);
    auto annotations = optional_json_list(work_dir / "shot_annotations.json");
    if (!annotations) return std::unexpected(annotations.error());
    side.annotations = std::move(*annotations);

    auto shots = count_json_array_file(structured / "shots.json");
    if (!shots) return std::unexpected(shots.error());
    side.shots_count = *shots;
    auto sentences = count_json_array_file(structured / "sentences.json");
    if (!sentences) return std::unexpected(sentences.error());
    side.sentences_count = *sentences;
    // Taken from the rows already in memory, so the file is not parsed twice; the count stays
    // empty when there were no rows.
    if (side.aligned_rows) side.aligned_shots_count = side.aligned_rows->size();

    // Without annotations both derived values keep their initial state, as the script multiset
    // does below when no script text was found.
    if (side.annotations) {
        std::vector<std::string> texts;
        for (auto& line : contracts::extract_source_dialogues(*side.annotations)) texts.push_back(std::move(line.text));
        side.annotation_dialogues = build_dialogue_multiset(texts);
        side.annotation_shots_count = side.annotations->size();
    }
    if (side.script_text) side.script_dialogues = build_dialogue_multiset(contracts::extract_script_dialogues(*side.script_text));

    auto keyframes = count_keyframes(structured / "keyframes");
    if (!keyframes) return std::unexpected(keyframes.error());
    side.keyframes_count = *keyframes;
    return side;
}

}  // namespace velmora::cli
