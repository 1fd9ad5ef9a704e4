/*
 * Loads a JSON array file as a list of values, and copies a file aside before it is rewritten.
 * backup_before_rewrite prepares the folder and a stem made of label and time, then
 * copy_to_free_backup_name reads the source and writes it under a numbered name. Failures come
 * back as results for the caller to check.
 */
#include "velmora/pipeline/common/stage_io.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

core::Result<std::vector<core::Json>> read_json_list(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(doc.error());
    if (!doc->is_array())
        return core::fail(core::json_shape_error(
            path, fmt::format("expected a JSON array, found {}", core::json_type_name(*doc))));
    // The parsed document is local, so its elements are moved out instead of deep-copied.
    return std::vector<core::Json>(std::make_move_iterator(doc->begin()), std::make_move_iterator(doc->end()));
}

core::Result<fs::path> copy_to_free_backup_name(const fs::path& dir, std::string_view stem, const fs::path& source,
                                                std::string_view extension) {
    auto bytes = core::read_file_bytes(source);
    if (!bytes) return core::fail(bytes.error());
    const auto name_at = [&](unsigned n) {
        // The first try has no number, then come _01, _02 and so on; two digits is a minimum
        // width, so 100 gives _100.
        return n == 0 ? dir / fmt::format("{}{}", stem, extension) : dir / fmt::format("{}_{:02}{}", stem, n, extension);
    };
    // Bounded: a folder cannot hold this many backups of one stem.
    return core::atomic_write_new(name_at, 100000, *bytes);
}

core::Result<fs::path> backup_before_rewrite(const fs::path& work_dir, const fs::path& file, std::string_view label) {
    const fs::path dir = work_dir / kAnnotationBackupDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The code may be clear when the path is not a directory, so not_a_directory stands in to keep
    // the error meaningful.
    if (ec || !fs::is_directory(dir)) return core::fail(core::VelmoraError::from_error_code(dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)));

    const auto seconds = static_cast<long long>(std::floor(core::now_unix_seconds()));
    // Backups with one label in the same second share a stem, and the number suffix tells them
    // apart.
    return copy_to_free_backup_name(dir, fmt::format("{}_{}", label, seconds), file);
}

}  // namespace velmora::pipeline
