/*
 * Steps a caller's directory listing to its next .json entry; nullopt marks the end.
 */
#include "velmora/pipeline/common/json_dir.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

std::optional<fs::path> next_json_file(fs::directory_iterator& listing) {
    const fs::directory_iterator end;
    while (listing != end) {
        fs::path path = listing->path();
        std::error_code ec;
        // Advancing before the return keeps the next call from yielding this entry again; a failed
        // step ends the listing after it.
        listing.increment(ec);
        if (ec) listing = end;
        if (path.extension() == ".json") return path;
    }
    return std::nullopt;
}

}  // namespace velmora::pipeline
