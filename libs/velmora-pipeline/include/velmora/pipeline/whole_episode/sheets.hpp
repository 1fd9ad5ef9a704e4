#pragma once
// The contact sheets of whole-episode identification: the sheet script carried in the engine, its
// run, and the images its reply names.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/llm/gateway.hpp"

namespace velmora::pipeline {

// whole_episode_sheets.py, byte for byte.
std::string_view whole_episode_sheets_script();

struct SheetImage {
    std::string name;  // a plain file name inside the sheets folder
    std::filesystem::path path;
    std::uint64_t bytes = 0;  // the file's size on disk

    bool operator==(const SheetImage&) const = default;
};

// The sheet images of the script's reply (its last output line). A name that is not a plain file
// name of a regular file in `sheets_dir` fails the whole reply, so nothing outside is ever sent.
core::Result<std::vector<SheetImage>> parse_sheet_reply(std::string_view stdout_text,
                                                        const std::filesystem::path& sheets_dir);

// Writes lines.json and the script into <work_dir>/whole_episode_sheets, runs the script on
// `video` and returns the images it made. Errors are the fallback texts.
core::Result<std::vector<SheetImage>> make_whole_episode_sheets(const std::filesystem::path& work_dir,
                                                                const std::string& video,
                                                                const std::vector<llm::WholeEpisodeLine>& lines);

}  // namespace velmora::pipeline
