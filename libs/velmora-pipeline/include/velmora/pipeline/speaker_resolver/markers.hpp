#pragma once
// Marker words that give the system voice and the narrator away: built-in defaults, extended
// (never shortened) by the profile files of the resource root's `speaker_profiles` folder.
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr const char* kSpeakerProfilesDir = "speaker_profiles";

// The string elements of an array, each trimmed of Unicode white space, blanks and non-strings
// skipped, duplicates kept; anything but an array (null for an absent value) gives nothing.
std::vector<std::string> string_items(const core::Json& value);

struct MarkerConfig {
    // Any of these anywhere in a line's text makes "系统" a candidate.
    std::vector<std::string> system_markers;
    // Anywhere in the text: "旁白", unless a system marker matched.
    std::vector<std::string> narration_markers;
    // At the very start of the text: a smaller weight for "旁白".
    std::vector<std::string> narration_prefixes;

    // Exactly the built-in lists (21, 18 and 5 words, in their fixed order).
    static MarkerConfig defaults();

    // The defaults extended by every "*.json" file of `folder`, merged in byte order of the file
    // names. Never fails: a missing folder gives the defaults, and a file that is not a regular
    // file, not UTF-8 or not one JSON value is skipped silently.
    static MarkerConfig load(const std::filesystem::path& folder);

    // Appends the profile's "system_markers", "narration_markers" and "narration_prefixes"
    // (string_items of each; only an object root contributes).
    void merge_json(const core::Json& profile);

    // Appends each of `words` unless `list` already holds it (words appended earlier in the same
    // call count as held).
    static void append_unique(std::vector<std::string>& list, const std::vector<std::string>& words);

    bool operator==(const MarkerConfig&) const = default;
};

}  // namespace velmora::pipeline
