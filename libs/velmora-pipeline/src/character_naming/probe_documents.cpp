/*
 * Reads the JSON documents of visual probes and finds the probe files on disk. Ids are turned into
 * trimmed text, rows are keyed by their string id, and a cluster's samples come out as one list of
 * objects whichever of two layouts it uses. Missing members and wrong types give empty results; a
 * work folder that cannot be listed is reported as an error.
 */
#include "velmora/pipeline/character_naming/probe_documents.hpp"

#include <system_error>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::Json;

std::string visual_id_text(const Json& value) {
    if (value.is_string()) return std::string(core::trim_unicode(value.get_ref<const std::string&>()));
    // A number 7 becomes the text 7 here, and a JSON null becomes the text null rather than an
    // empty id, so visual_id_list keeps it.
    const std::string compact = core::to_json_compact(value);
    std::string_view text = compact;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(core::trim_unicode(text));
}

std::vector<std::string> visual_id_list(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& element : value) {
        auto text = visual_id_text(element);
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

VisualIndex index_rows_by_id(const std::optional<Json>& document, std::string_view array_key,
                             std::string_view id_key) {
    VisualIndex index;
    if (!document) return index;
    const Json* rows = find_member(*document, array_key);
    if (!rows || !rows->is_array()) return index;
    for (const auto& row : *rows) {
        const Json* id = find_member(row, id_key);
        // Stricter than visual_id_text: a row whose id is the number 7 is left out, not keyed by
        // its text.
        if (!id || !id->is_string()) continue;
        const auto key = core::trim_unicode(id->get_ref<const std::string&>());
        if (key.empty()) continue;
        // Keys are trimmed, so "a" and " a " are the same id, and the later row replaces the
        // earlier one.
        index.insert_or_assign(std::string(key), row);
    }
    return index;
}

std::vector<Json> cluster_samples(const Json& cluster) {
    std::vector<Json> samples;
    const Json* given = find_member(cluster, "samples");
    // An empty "samples" array falls through to the frame and crop lists, but a non-empty one
    // without objects returns no samples at all.
    if (given && given->is_array() && !given->empty()) {
        for (const auto& sample : *given)
            if (sample.is_object()) samples.push_back(sample);
        return samples;
    }
    const Json* frames = find_member(cluster, "sample_frames");
    const Json* crops = find_member(cluster, "sample_crops");
    if (!frames || !frames->is_array()) return samples;
    const bool have_crops = crops && crops->is_array();
    for (std::size_t i = 0; i < frames->size(); ++i) {
        auto frame = visual_id_text((*frames)[i]);
        if (frame.empty()) continue;
        std::string crop;
        // Crops pair with frames by their position in the source array, so a skipped blank frame
        // shifts nothing: frames f1, "", f3 with crops c1, c2, c3 give f1/c1 and f3/c3. A missing
        // crop stays an empty string.
        if (have_crops && i < crops->size()) crop = visual_id_text((*crops)[i]);
        samples.push_back(Json{{"frame", std::move(frame)}, {"crop", std::move(crop)}});
    }
    return samples;
}

bool probe_path_exists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

core::Result<std::optional<fs::path>> find_face_probe(const fs::path& work_dir) {
    const auto preferred = work_dir / "character_probe_face" / std::string(kFaceProbeFile);
    if (probe_path_exists(preferred)) return preferred;
    std::error_code ec;
    fs::directory_iterator it(work_dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(work_dir, ec));
    std::optional<fs::path> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails part way is not an error: the best candidate found so far is still
        // returned.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || !name.starts_with(kProbeDirPrefix)) continue;
        auto candidate = it->path() / std::string(kFaceProbeFile);
        if (!probe_path_exists(candidate)) continue;
        // Directory order is unspecified, so the smallest path wins to keep the choice stable
        // between runs.
        if (!best || candidate < *best) best = std::move(candidate);
    }
    return best;
}

// Builds the path without checking the disk, unlike find_face_probe.
fs::path body_probe_path(const fs::path& work_dir) {
    return work_dir / "character_probe_body" / std::string(kBodyProbeFile);
}

}  // namespace velmora::pipeline
