/*
 * Joins a folder of episode videos into one file with ffmpeg and writes a manifest of episode
 * offsets next to it. concat_episode_videos does the work in a fixed order: choose inputs, probe
 * their durations, write a temporary list, join, then write the manifest. run_concat_episodes
 * wraps it for the command line and prints the two resulting paths.
 */
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/episodes.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/media/episodes.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/pipeline/episodes/offsets.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

// ".<stem>.concat.txt" beside the output; "episodes" when the output has no usable stem.
fs::path concat_list_path(const fs::path& out_dir, const fs::path& output) {
    std::string stem = output.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "episodes";
    return out_dir / ("." + stem + ".concat.txt");
}

}  // namespace

core::Result<ConcatResult> concat_episode_videos(const fs::path& folder, const std::optional<fs::path>& output) {
    // Natural order, earlier merged videos and the output itself left out.
    auto inputs = media::episode_inputs(folder, output);
    if (!inputs) return std::unexpected(inputs.error());
    // A bare file name such as "all.mp4" has no parent path. The current directory stands in for
    // it, since create_directories cannot work with an empty path.
    const fs::path out_dir = inputs->output.has_parent_path() ? inputs->output.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(out_dir, ec));

    auto tools = media::MediaTools::locate();
    if (!tools) return std::unexpected(tools.error());
    // Filled in the order of inputs->files, so durations[i] belongs to files[i]; the manifest
    // relies on that pairing. A failed probe returns before the list file is written or the join
    // starts.
    std::vector<double> durations;
    for (const auto& file : inputs->files) {
        auto duration = media::probe_duration(tools->ffprobe, file);
        if (!duration) return std::unexpected(duration.error());
        durations.push_back(*duration);
    }

    const fs::path list = concat_list_path(out_dir, inputs->output);
    if (auto written = media::write_concat_list(list, inputs->files); !written) return std::unexpected(written.error());
    // A negative or non-finite limit falls back to the default.
    auto joined = media::run_command_quiet(media::concat_args(tools->ffmpeg, list, inputs->output),
                                           media::timeout_from_env("PELLIX_FFMPEG_CONCAT_TIMEOUT_S", 3600.0));
    // Removed before the join result is checked, so a failed join does not leave the list behind.
    // The error code is deliberately not examined: a leftover list does not spoil the video.
    fs::remove(list, ec);
    if (!joined) return std::unexpected(joined.error());

    // Written after a successful join, so a failed one does not replace existing offsets. The file
    // name is the one run_episodes_stage looks for in a work folder's parent directory, which lets
    // work folders created directly under out_dir find it.
    const fs::path manifest = out_dir / pipeline::kEpisodeOffsetsFile;
    if (auto written = core::atomic_write_json(manifest, media::build_episode_manifest(inputs->files, durations));
        !written)
        return std::unexpected(written.error());
    return ConcatResult{inputs->output, manifest};
}

Status run_concat_episodes(ConcatEpisodesArgs args) {
    auto result = concat_episode_videos(args.episodes_dir, args.output);
    if (!result) return std::unexpected(result.error());
    core::print_line("concat completed:");
    core::print_line("  video: " + path_text(result->output));
    core::print_line("  offsets: " + path_text(result->manifest));
    return {};
}

}  // namespace velmora::cli
