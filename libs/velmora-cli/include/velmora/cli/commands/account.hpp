#pragma once
// Signing in at the gateway from the command line (`login`, `register`): the base address, the
// password source, the reply record and how a token is shown. The password is never printed,
// logged or stored; the token is shown only masked.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/build_config.hpp"
#include "velmora/core/error.hpp"

namespace velmora::cli {

// Tokens shorter than this show only "***" and their length.
inline constexpr std::size_t kTokenMaskMinChars = 24;

// VELMORA_PROXY_URL (honoured in every build) trimmed of blanks and of every trailing "/", else the
// built-in endpoint.
std::string gateway_base_url(const core::BuildConfig& build = core::default_build_config());

// "abcdef...wxyz" for a token of at least 24 characters, else "*** (N chars)".
std::string mask_token(std::string_view token);

// The reply of login and register.
struct LoginResponse {
    std::string token;
    std::optional<std::int64_t> credits;  // absent or null: unknown
    bool operator==(const LoginResponse&) const = default;
};

// An object with a string `token` and an integer or null `credits`; other members are ignored,
// a member given twice is refused. A body that does not parse is told by line and column only
// (the reader's own text would quote it, and it may echo the password); a wrong shape names the member.
std::expected<LoginResponse, std::string> parse_login_response(std::string_view body);

core::VelmoraError login_response_json_error(std::string_view message);
core::VelmoraError register_response_json_error(std::string_view message);

// VELMORA_TEST_PASSWORD trimmed when set; otherwise "Velmora password: " and one line read from
// standard input, with echo off when it is a terminal. A typed password is returned as typed.
core::Result<std::string> read_password();

// Passwords and tokens travel only over https:// or to a loopback host.
core::Status check_credential_endpoint(std::string_view url);

}  // namespace velmora::cli
