#pragma once
// The JSON documents of a folder, as a listing hands them out.
#include <filesystem>
#include <optional>

namespace velmora::pipeline {

// Advances `listing` to the next entry whose extension is exactly ".json" (so "A.JSON",
// "x.json.bak" and a bare ".json" are passed over) and returns its path; nothing once the
// listing is exhausted. An entry the listing cannot step past ends it.
std::optional<std::filesystem::path> next_json_file(std::filesystem::directory_iterator& listing);

}  // namespace velmora::pipeline
