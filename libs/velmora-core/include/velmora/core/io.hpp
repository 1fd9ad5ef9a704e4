#pragma once
// Files: atomic writes through a hidden temp file and a rename, strict JSON reads that name the file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::core {

namespace fs = std::filesystem;

struct WriteOptions {
    // Permission bits of the new file; nullopt keeps 0666 & ~umask.
    std::optional<unsigned> mode;
};

// ".<name>.<pid>.tmp" beside the target ("velmora" when the target has no file name).
fs::path temp_path_for(const fs::path& target);

// Creates missing parents, writes and flushes the temp file, then renames it over the target.
// The old target stays whole until the rename; writers of one path in this process take turns.
// The temp file is created fresh (never through a link at its name) and removed on every failure.
Status atomic_write(const fs::path& target, std::string_view bytes, const WriteOptions& opts = {});
// Renames `from` to `to` only when nothing (not even a dangling link) is at `to`, in one step:
// true when moved, false when the name is taken. Files only. Where the file system has neither
// no-replace renames nor hard links, `to` is created exclusively and `from` copied into it (then
// removed): the name is still claimed once, but a writer killed during the copy leaves it cut off.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to);
// Writes like atomic_write, but never over a file: the written file takes the first free name of
// name_at(0), name_at(1), … (at most `tries`). Each name is claimed in one step, so of several
// writers (threads or processes) racing for a name one gets it and the others go on to the next.
Result<fs::path> atomic_write_new(const std::function<fs::path(unsigned)>& name_at, unsigned tries,
                                  std::string_view bytes, const WriteOptions& opts = {});
// Removes the temp files of writes in progress; later writes wait for the process to end.
// Called by the interrupt thread just before it ends the process.
void remove_live_temp_files();
Status atomic_write_json(const fs::path& target, const Json& value, bool pretty = true);
Status atomic_write_json(const fs::path& target, const OrderedJson& value, bool pretty = true);

// Well above any real document; a file linked to /dev/zero or grown without end stops here.
inline constexpr std::size_t kDocumentReadCap = std::size_t{256} << 20;

// Whole file as UTF-8 text; bytes that are not UTF-8 are an Io error of kind InvalidData.
Result<std::string> read_text_file(const fs::path& path, std::size_t max_bytes = kDocumentReadCap);
// Whole file as bytes. Only a regular file is read (a FIFO, device or socket is an Io error, never a
// wait), and a file longer than `max_bytes` is an Io error naming the path and the cap.
Result<std::string> read_file_bytes(const fs::path& path, std::size_t max_bytes = kDocumentReadCap);

Result<Json> read_json_checked(const fs::path& path, const JsonReadOptions& opts = {});
Result<OrderedJson> read_json_checked_ordered(const fs::path& path, const JsonReadOptions& opts = {});
// Nothing when the file does not exist; every other failure as read_json_checked.
Result<std::optional<Json>> read_json_optional(const fs::path& path, const JsonReadOptions& opts = {});

// A Json error for a document that parsed but has the wrong shape.
VelmoraError json_shape_error(const fs::path& path, std::string message);

// Reads the file and converts with `convert(const Json&) -> std::expected<T, std::string>`;
// a conversion failure becomes a Json error naming the file.
template <class T, class F>
Result<T> read_json_as(const fs::path& path, F&& convert, const JsonReadOptions& opts = {}) {
    auto doc = read_json_checked(path, opts);
    if (!doc) return std::unexpected(doc.error());
    auto value = convert(*doc);
    if (!value) return std::unexpected(json_shape_error(path, value.error()));
    return std::move(*value);
}

}  // namespace velmora::core
