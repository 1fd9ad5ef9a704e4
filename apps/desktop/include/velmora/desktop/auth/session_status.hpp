#pragma once
// Whether the user is signed in, with the credit balance: `session_status`, `logout`, and the
// balance request that also completes every sign-in.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/auth/session_store.hpp"

namespace velmora::desktop {

enum class SessionReason { Authenticated, Anonymous, Expired, Offline, RecoveryFailed };
std::string_view session_reason_text(SessionReason reason);

struct SessionStatus {
    bool authenticated = false;
    std::optional<std::int64_t> credits;
    std::optional<std::int64_t> held_credits;
    std::optional<std::int64_t> pending_holds;
    bool credits_stale = false;
    bool cleanup_failed = false;
    std::optional<std::string> email;
    std::optional<bool> invitation_user;
    std::optional<bool> activation_required;  // left out of the JSON when unknown
    SessionReason reason = SessionReason::Anonymous;

    core::OrderedJson to_json() const;
    std::string to_json_text() const;  // compact
};

SessionStatus signed_out_status();

// The stored balance: "[+-]?digits" and nothing around it.
std::optional<std::int64_t> parse_stored_credits(std::string_view text);

SessionStatus refresh_account_credits(const llm::HttpClient& client, std::string_view base_url,
                                      const fs::path& session_file, const std::optional<std::string>& token,
                                      std::optional<std::int64_t> last_known, const AccountIdentity& identity);

// Commands.
SessionStatus session_status(const GatewaySettings& settings);
std::expected<SessionStatus, std::string> logout();

}  // namespace velmora::desktop
