/*
 * Keeps the login session in two places, the process environment and a .env file in the data
 * directory. Saving writes the file first and the environment second, clearing blanks the file
 * entries and unsets the variables, and loading runs the file through the env loader before the
 * token is read. One process-wide mutex covers saving, clearing, expiring and loading, so
 * comparing a refused token and clearing it form a single step.
 */
#include "velmora/desktop/auth/session_store.hpp"

#include <utility>
#include <vector>

#include "velmora/config/env_file.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"

namespace velmora::desktop {

namespace {

std::string key(std::string_view k) { return std::string(k); }

void set_or_unset(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
        core::env_set(key(name), *value);
    } else {
        core::env_unset(key(name));
    }
}

// Caller holds the session mutex.
std::expected<void, std::string> clear_locked(const fs::path& path) {
    // The proxy URL key is not in this list, so the saved base URL survives a clear.
    static constexpr std::string_view keys[] = {kTokenKey, kCreditsKey, kEmailKey, kInvitationKey};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto k : keys) pairs.emplace_back(key(k), "");
    // The result is checked only after the loop below, so the variables are unset even when the
    // file write fails, and the caller still gets the error.
    const auto written = config::upsert_env_file(path, pairs);
    for (auto k : keys) core::env_unset(key(k));
    if (!written) return std::unexpected(std::string(kClearSessionFailed));
    return {};
}

}  // namespace

// std::mutex is not recursive, so a function holding it must not call another that locks it;
// clear_locked therefore leaves locking to its callers.
std::mutex& session_mutex() {
    static std::mutex mu;
    return mu;
}

fs::path session_file_path() { return config::data_dir() / ".env"; }

std::expected<void, std::string> save_login_session(const fs::path& path, std::string_view base_url,
                                                    const std::string& token, std::optional<std::int64_t> credits,
                                                    const std::optional<std::string>& email,
                                                    std::optional<bool> invitation_user) {
    // Trailing slashes are dropped before storing, so "host/api//" is kept as "host/api".
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Credits of 0 become the text "0" and stay distinct from no credits, which are blank in the
    // file and unset in the environment.
    const std::optional<std::string> credits_text =
        credits ? std::optional<std::string>(std::to_string(*credits)) : std::nullopt;
    const std::optional<std::string> invitation_text =
        invitation_user ? std::optional<std::string>(*invitation_user ? "true" : "false") : std::nullopt;

    std::lock_guard lock(session_mutex());
    // Absent values are written as blanks so that those of an earlier account do not linger in the
    // file.
    const auto written = config::upsert_env_file(path, {{key(kProxyUrlKey), base},
                                                        {key(kTokenKey), token},
                                                        {key(kCreditsKey), credits_text.value_or("")},
                                                        {key(kEmailKey), email.value_or("")},
                                                        {key(kInvitationKey), invitation_text.value_or("")}});
    // Returning before the first env_set leaves the running process on its previous session when
    // the save fails.
    if (!written) return std::unexpected(std::string(kSaveSessionFailed));
    core::env_set(key(kProxyUrlKey), base);
    core::env_set(key(kTokenKey), token);
    set_or_unset(kCreditsKey, credits_text);
    set_or_unset(kEmailKey, email);
    set_or_unset(kInvitationKey, invitation_text);
    return {};
}

std::expected<void, std::string> clear_login_session(const fs::path& path) {
    std::lock_guard lock(session_mutex());
    return clear_locked(path);
}

// Clears only if the refused token is still the current one. If a request went out with token A
// and the user has since signed in with token B, a late refusal of A returns Kept and B survives.
ExpireOutcome expire_session_if_current(const fs::path& path, std::string_view refused_token) {
    std::lock_guard lock(session_mutex());
    const auto current = core::env_raw(key(kTokenKey));
    if (!current || core::trim_unicode(*current) != core::trim_unicode(refused_token)) return ExpireOutcome::Kept;
    return clear_locked(path) ? ExpireOutcome::Cleared : ExpireOutcome::CleanupFailed;
}

// True means that the token matched but the file could not be rewritten; Kept and Cleared both
// give false.
bool expire_session(std::string_view refused_token) {
    return expire_session_if_current(session_file_path(), refused_token) == ExpireOutcome::CleanupFailed;
}

void load_session_env() {
    std::lock_guard lock(session_mutex());
    (void)config::load_env_file(session_file_path(), false);
}

std::expected<GatewaySession, std::string> load_gateway_session(const core::BuildConfig& build) {
    std::lock_guard lock(session_mutex());
    (void)config::load_env_file(session_file_path(), false);
    const auto token = core::env_text(key(kTokenKey));
    if (!token || core::is_blank(*token)) return std::unexpected(std::string(kSessionInvalid));
    return GatewaySession{session_base_url(build), std::string(core::trim_unicode(*token))};
}

AccountIdentity read_account_identity() {
    AccountIdentity id;
    if (auto email = core::env_text(key(kEmailKey)); email && !core::is_blank(*email))
        id.email = std::string(core::trim_unicode(*email));
    // Only the exact texts that save_login_session writes count; a value such as "True" leaves the
    // flag untouched.
    if (auto mark = core::env_raw(key(kInvitationKey))) {
        if (*mark == "true") id.invitation_user = true;
        if (*mark == "false") id.invitation_user = false;
    }
    return id;
}

}  // namespace velmora::desktop
