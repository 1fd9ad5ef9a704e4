#pragma once
// Episode files joined into one video: which files are videos, their natural order, the merged
// video's name, the concat list and command line, and the episode manifest.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"

namespace velmora::media {

// One run of a file name: a number (a digit run) or lower-cased text. Text sorts before numbers.
struct NaturalKeyPart {
    bool is_number = false;
    std::uint64_t number = 0;
    std::string text;

    std::strong_ordering operator<=>(const NaturalKeyPart& other) const;
    bool operator==(const NaturalKeyPart& other) const = default;
};
using NaturalSortKey = std::vector<NaturalKeyPart>;

// mp4, mov, mkv, m4v, avi, flv, ts or webm, in any letter case.
bool is_video_file(const fs::path& path);
// The file name lower-cased and split into digit and non-digit runs; a digit run too long for
// 64 bits counts as 0.
NaturalSortKey natural_sort_key(const fs::path& path);
// "{title}_merged_{n}episodes.{ext}" beside the first episode, the episode mark cut from its stem.
fs::path merged_video_name(const std::vector<fs::path>& episodes);
// True for a name merged_video_name gives, so an earlier merge is never taken as an episode.
bool is_merged_video_name(const fs::path& path);

// "file '{}'" of the absolute path, each "'" written as '\''.
std::string concat_list_line(const fs::path& path);
// One line per episode with a final line feed, written atomically. A path holding a control
// character is refused: it would start a line of its own in the list.
Status write_concat_list(const fs::path& list, const std::vector<fs::path>& episodes);
Argv concat_args(const fs::path& ffmpeg, const fs::path& list, const fs::path& output);

// The manifest written as episode_offsets.json: episodes with their rounded durations and the
// running sums as boundaries (one fewer than the durations given).
core::Json build_episode_manifest(const std::vector<fs::path>& episodes, const std::vector<double>& durations);

struct EpisodeInputs {
    std::vector<fs::path> files;  // canonical where possible, in natural order
    fs::path output;              // the given output, else merged_video_name of the files
};
// The video files of a folder in natural order (ties by name), leaving out earlier merged
// videos and the output itself; fewer than two is "need at least 2 episode video files to concat".
Result<EpisodeInputs> episode_inputs(const fs::path& folder, const std::optional<fs::path>& output);

}  // namespace velmora::media
