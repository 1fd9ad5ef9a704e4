#pragma once
// The common error value of the engine's libraries and its Result alias.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmora::core {

// Kind of an operating-system I/O failure, kept so callers can tell "not found" from the rest.
enum class IoKind { NotFound, PermissionDenied, AlreadyExists, InvalidData, IsADirectory, Other };

struct IoSource {
    IoKind kind = IoKind::Other;
    std::string text;  // the OS's own description
};

struct JsonSource {
    std::string message;  // names the line and column where reading stopped, when known
    std::size_t line = 0;
    std::size_t column = 0;
};

enum class ErrorKind { Io, Json, InvalidLayout, CommandFailed, Message };

struct VelmoraError {
    ErrorKind kind = ErrorKind::Message;
    std::filesystem::path path;          // Io, Json
    IoSource io;                         // Io
    JsonSource json;                     // Json
    std::string text;                    // InvalidLayout, Message; the command line for CommandFailed
    std::optional<std::int32_t> code;    // CommandFailed

    static VelmoraError io_error(std::filesystem::path path, IoKind kind, std::string text);
    static VelmoraError from_errno(std::filesystem::path path, int err);
    static VelmoraError from_error_code(std::filesystem::path path, std::error_code ec);
    static VelmoraError json_error(std::filesystem::path path, std::string message,
                                   std::size_t line = 0, std::size_t column = 0);
    static VelmoraError invalid_layout(std::string text);
    static VelmoraError command_failed(std::string command, std::optional<std::int32_t> code);
    static VelmoraError message(std::string text);

    bool is_not_found() const { return kind == ErrorKind::Io && io.kind == IoKind::NotFound; }
    // One line of text, as shown to users and written to logs.
    std::string display() const;
};

template <class T>
using Result = std::expected<T, VelmoraError>;
using Status = std::expected<void, VelmoraError>;

inline std::unexpected<VelmoraError> fail(VelmoraError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<VelmoraError> fail_message(std::string text) {
    return std::unexpected(VelmoraError::message(std::move(text)));
}

IoKind io_kind_from_errno(int err);

}  // namespace velmora::core
