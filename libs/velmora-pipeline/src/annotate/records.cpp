/*
 * Defines how shot annotations are stored: the id of each line, the file's place in the work
 * folder, and writing and reading it as one JSON array. Reading checks the shape of the elements
 * first, so callers get objects whose shot_id, if present, is a string.
 */
#include "velmora/pipeline/annotate/records.hpp"

#include <fmt/format.h>

#include "velmora/core/io.hpp"

namespace velmora::pipeline {

// Three digits is a minimum width: position 12 of shot "s7" gives d_s7_012, and position 1000
// simply takes four digits.
std::string annotation_dialogue_id(std::string_view shot_id, std::size_t position) {
    return fmt::format("d_{}_{:03}", shot_id, position);
}

std::filesystem::path shot_annotations_path(const std::filesystem::path& work_dir) {
    return work_dir / kShotAnnotationsFile;
}

core::Status write_shot_annotations(const std::filesystem::path& path, const std::vector<core::Json>& annotations) {
    return core::atomic_write_json(path, core::Json(annotations));
}

core::Result<std::vector<core::Json>> read_shot_annotations(const std::filesystem::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(doc.error());
    // Read and shape failures both come back as errors, while an empty array is a valid result
    // with no shots.
    if (!doc->is_array())
        return core::fail(core::json_shape_error(
            path, fmt::format("expected an array of shot annotations, found {}", core::json_type_name(*doc))));
    // A stray element would otherwise read as a shot without lines, and every later stage would
    // write over its good documents from nothing.
    for (std::size_t i = 0; i < doc->size(); ++i) {
        const auto& shot = (*doc)[i];
        if (!shot.is_object())
            return core::fail(core::json_shape_error(
                path, fmt::format("shot annotation {} is not an object, found {}", i, core::json_type_name(shot))));
        // A missing shot_id is accepted here, so later code must cope with its absence.
        if (auto id = shot.find("shot_id"); id != shot.end() && !id->is_string())
            return core::fail(core::json_shape_error(
                path, fmt::format("shot annotation {}: shot_id is not a string, found {}", i, core::json_type_name(*id))));
    }
    return std::vector<core::Json>(doc->begin(), doc->end());
}

}  // namespace velmora::pipeline
