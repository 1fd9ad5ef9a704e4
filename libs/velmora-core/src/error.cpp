/*
 * Builds error values of several kinds and renders them as text. Each factory sets the kind and
 * the fields that belong to it, leaving the others at their defaults, and display() chooses by
 * kind which fields to read. System errors pass through the errno table, which reduces them to a
 * coarse kind while the text keeps the exact number.
 */
#include "velmora/core/error.hpp"

#include <cerrno>
#include <cstring>

#include "velmora/core/unicode.hpp"

namespace velmora::core {

IoKind io_kind_from_errno(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EEXIST: return IoKind::AlreadyExists;
        case EILSEQ: return IoKind::InvalidData;
        case EISDIR: return IoKind::IsADirectory;
        default: return IoKind::Other;
    }
}

VelmoraError VelmoraError::io_error(std::filesystem::path path, IoKind kind, std::string text) {
    VelmoraError e;
    e.kind = ErrorKind::Io;
    e.path = std::move(path);
    e.io = IoSource{kind, std::move(text)};
    return e;
}

VelmoraError VelmoraError::from_errno(std::filesystem::path path, int err) {
    // Copied at once, since a later strerror call may overwrite its buffer. ENOENT gives "No such
    // file or directory (os error 2)".
    std::string text = std::strerror(err);
    text += " (os error " + std::to_string(err) + ")";
    return io_error(std::move(path), io_kind_from_errno(err), std::move(text));
}

VelmoraError VelmoraError::from_error_code(std::filesystem::path path, std::error_code ec) {
    // On POSIX both categories carry errno numbers. Other categories number their errors in their
    // own way, so a 2 there need not mean ENOENT, and only their message is kept.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return from_errno(std::move(path), ec.value());
    return io_error(std::move(path), IoKind::Other, ec.message());
}

// display() prints the message but not the line or column, so the message must name the position
// itself for a reader to see it.
VelmoraError VelmoraError::json_error(std::filesystem::path path, std::string message, std::size_t line,
                                      std::size_t column) {
    VelmoraError e;
    e.kind = ErrorKind::Json;
    e.path = std::move(path);
    e.json = JsonSource{std::move(message), line, column};
    return e;
}

VelmoraError VelmoraError::invalid_layout(std::string text) {
    VelmoraError e;
    e.kind = ErrorKind::InvalidLayout;
    e.text = std::move(text);
    return e;
}

VelmoraError VelmoraError::command_failed(std::string command, std::optional<std::int32_t> code) {
    VelmoraError e;
    e.kind = ErrorKind::CommandFailed;
    e.text = std::move(command);
    e.code = code;
    return e;
}

VelmoraError VelmoraError::message(std::string text) {
    VelmoraError e;
    e.kind = ErrorKind::Message;
    e.text = std::move(text);
    return e;
}

std::string VelmoraError::display() const {
    switch (kind) {
        // A POSIX path may hold bytes that are not UTF-8, hence the lossy conversion.
        case ErrorKind::Io: return "I/O error at " + utf8_lossy(path.native()) + ": " + io.text;
        case ErrorKind::Json: return "JSON error at " + utf8_lossy(path.native()) + ": " + json.message;
        case ErrorKind::InvalidLayout: return "invalid project layout: " + text;
        case ErrorKind::CommandFailed:
            // Code 1 reads "exited with Some(1)"; without a code it reads "exited with None".
            return "command failed: " + text + " exited with " +
                   (code ? "Some(" + std::to_string(*code) + ")" : std::string("None"));
        case ErrorKind::Message: return text;
    }
    return text;
}

}  // namespace velmora::core
