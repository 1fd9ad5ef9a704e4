#pragma once
// The signed-in session: five keys of the data folder's .env, mirrored into this process's
// environment so an engine started later inherits them. One process-wide mutex serialises every
// read-modify-write of the file and its mirror, so overlapping commands can't interleave.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/build_config.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kTokenKey = "VELMORA_USER_TOKEN";
inline constexpr std::string_view kCreditsKey = "VELMORA_CREDITS";
inline constexpr std::string_view kEmailKey = "VELMORA_ACCOUNT_EMAIL";
inline constexpr std::string_view kInvitationKey = "VELMORA_INVITATION_USER";

inline constexpr std::string_view kSaveSessionFailed = "无法保存登录状态，请检查用户目录权限";
inline constexpr std::string_view kClearSessionFailed = "无法清理本地登录状态，请检查用户目录权限";
inline constexpr std::string_view kSessionInvalid = "登录状态已失效，请重新登录";

struct GatewaySession {
    std::string base_url;  // trimmed, no trailing "/"
    std::string token;     // trimmed, never empty
};

struct AccountIdentity {
    std::optional<std::string> email;
    std::optional<bool> invitation_user;
};

std::mutex& session_mutex();

// `.env` in the data folder.
fs::path session_file_path();

std::expected<void, std::string> save_login_session(const fs::path& path, std::string_view base_url,
                                                    const std::string& token, std::optional<std::int64_t> credits,
                                                    const std::optional<std::string>& email,
                                                    std::optional<bool> invitation_user);
// The environment is cleared even when the file can't be written.
std::expected<void, std::string> clear_login_session(const fs::path& path);

// What became of a refused token.
enum class ExpireOutcome { Cleared, CleanupFailed, Kept };
// Clears the session of `path` only when the stored token still is `refused_token` (compared
// trimmed): a sign-in that finished meanwhile keeps its new session.
ExpireOutcome expire_session_if_current(const fs::path& path, std::string_view refused_token);
// The data folder's session, refused `refused_token`; true when clearing the file failed.
bool expire_session(std::string_view refused_token);

// Loads .env without override, then reads the session from the environment.
std::expected<GatewaySession, std::string> load_gateway_session(const core::BuildConfig& build);
// The environment only.
AccountIdentity read_account_identity();

// Loads the data folder's .env under the session mutex; a file that can't be read is passed over.
void load_session_env();

}  // namespace velmora::desktop
