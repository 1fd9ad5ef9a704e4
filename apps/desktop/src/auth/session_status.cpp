/*
 * Works out the sign-in state and balance by asking the gateway for the credits with the token
 * from the environment. Without a token the answer is signed out; a 401 or 403 expires the
 * session; other failures still count as signed in and show the last known balance, marked stale.
 * A fresh balance goes to the session file and the environment, where the next check finds it as
 * the last known one. The session environment must be loaded before token, balance and identity
 * are read.
 */
#include "velmora/desktop/auth/session_status.hpp"

#include "velmora/config/env_file.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::desktop {

namespace {

template <class T>
core::OrderedJson or_null(const std::optional<T>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}

std::optional<std::int64_t> int_member(const core::Json& doc, const char* key) {
    const core::Json* v = json_member(doc, key);
    return v ? json_int64(*v) : std::nullopt;
}

// `last_known` may be empty, and the page then gets null credits with the stale mark. Held credits
// and pending holds are not filled in, since no older values of them are kept.
SessionStatus stale(std::optional<std::int64_t> last_known, const AccountIdentity& identity, SessionReason reason) {
    SessionStatus s;
    s.authenticated = true;
    s.credits = last_known;
    s.credits_stale = true;
    s.email = identity.email;
    s.invitation_user = identity.invitation_user;
    s.reason = reason;
    return s;
}

void store_fresh_balance(const fs::path& session_file, std::int64_t credits) {
    const std::string text = std::to_string(credits);
    // One lock spans both writes, so two refreshes can't leave one balance in the file and another
    // in the environment.
    std::lock_guard lock(session_mutex());
    (void)config::upsert_env_file(session_file, {{std::string(kCreditsKey), text}});  // the environment still gets it
    core::env_set(std::string(kCreditsKey), text);
}

}  // namespace

std::string_view session_reason_text(SessionReason reason) {
    switch (reason) {
        case SessionReason::Authenticated: return "authenticated";
        case SessionReason::Anonymous: return "anonymous";
        case SessionReason::Expired: return "expired";
        case SessionReason::Offline: return "offline";
        case SessionReason::RecoveryFailed: return "recoveryFailed";
    }
    return "anonymous";
}

core::OrderedJson SessionStatus::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["authenticated"] = authenticated;
    j["credits"] = or_null(credits);
    j["heldCredits"] = or_null(held_credits);
    j["pendingHolds"] = or_null(pending_holds);
    j["creditsStale"] = credits_stale;
    j["cleanupFailed"] = cleanup_failed;
    j["email"] = or_null(email);
    j["invitationUser"] = or_null(invitation_user);
    // The one key that is left out when unknown; the other optional values are written as null.
    if (activation_required) j["activationRequired"] = *activation_required;
    j["reason"] = std::string(session_reason_text(reason));
    return j;
}

std::string SessionStatus::to_json_text() const { return core::to_json_compact(to_json()); }

SessionStatus signed_out_status() { return SessionStatus{}; }

// An optional sign and then ASCII digits only. Empty text, a lone "+" or "1 200" gives none, so a
// damaged stored value reads as no known balance instead of a wrong one.
std::optional<std::int64_t> parse_stored_credits(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    const auto n = core::parse_i64_strict(text);
    if (!n) return std::nullopt;
    return static_cast<std::int64_t>(*n);
}

SessionStatus refresh_account_credits(const llm::HttpClient& client, std::string_view base_url,
                                      const fs::path& session_file, const std::optional<std::string>& token,
                                      std::optional<std::int64_t> last_known, const AccountIdentity& identity) {
    if (!token) return signed_out_status();
    const auto reply = gateway_get(client, gateway_url(base_url, "/api/user/credits"), gateway_headers(*token));

    // The status is judged apart from the body: a 401 whose body broke off still expires the
    // session, and a 200 with a broken body still counts as signed in, with a stale balance.
    std::uint16_t status = 0;
    if (reply) {
        status = reply->status;
    } else if (reply.error().is_broken_body()) {
        status = reply.error().status;  // a status arrived; its body did not
    } else {
        return stale(last_known, identity, SessionReason::Offline);
    }

    if (status == 401 || status == 403) {
        SessionStatus s;
        s.reason = SessionReason::Expired;
        // The answer is "expired" whether or not the cleanup worked; the flag passes a failed
        // cleanup on to the page.
        s.cleanup_failed = expire_session_if_current(session_file, *token) == ExpireOutcome::CleanupFailed;
        return s;
    }
    // Must come before the next test: `reply` may hold an error here, and only after both tests
    // may its body be read.
    if (!is_success(status)) return stale(last_known, identity, SessionReason::RecoveryFailed);
    if (!reply) return stale(last_known, identity, SessionReason::Authenticated);
    const auto doc = core::parse_json(reply->body);
    if (!doc) return stale(last_known, identity, SessionReason::Authenticated);

    // Read before the credits, so that a reply without a usable balance can still tell the page
    // that activation is needed.
    std::optional<bool> activation;
    if (const core::Json* a = json_member(*doc, "activation_required"); a && a->is_boolean()) activation = a->get<bool>();
    const auto credits = int_member(*doc, "credits");
    // A balance that is missing or not a whole number, such as 12.5, leaves the stored one
    // untouched.
    if (!credits) {
        SessionStatus s = stale(last_known, identity, SessionReason::Authenticated);
        s.activation_required = activation;
        return s;
    }
    store_fresh_balance(session_file, *credits);
    SessionStatus s;
    s.authenticated = true;
    s.credits = credits;
    s.held_credits = int_member(*doc, "held_credits");
    s.pending_holds = int_member(*doc, "pending_holds");
    s.email = identity.email;
    s.invitation_user = identity.invitation_user;
    s.activation_required = activation;
    s.reason = SessionReason::Authenticated;
    return s;
}

SessionStatus session_status(const GatewaySettings& settings) {
    load_session_env();
    std::optional<std::string> token;
    // A blank token counts as none, which ends in the signed-out answer without a request.
    if (auto t = core::env_text(std::string(kTokenKey)); t && !core::is_blank(*t)) token = *t;
    std::optional<std::int64_t> last_known;
    if (auto c = core::env_raw(std::string(kCreditsKey))) last_known = parse_stored_credits(*c);
    const AccountIdentity identity = read_account_identity();
    const std::string base = gateway_base_url(settings.build);
    auto built = gateway_client(settings, kStatusTimeoutS);
    // This command has no error to return, so when the client with the status limit can't be
    // built, the check goes on with the default limits.
    const llm::HttpClient client = built ? std::move(*built) : default_gateway_client();
    return refresh_account_credits(client, base, session_file_path(), token, last_known, identity);
}

std::expected<SessionStatus, std::string> logout() {
    // When clearing fails, the error goes back in place of a signed-out status, so the page isn't
    // told that the session is gone.
    if (auto cleared = clear_login_session(session_file_path()); !cleared) return std::unexpected(cleared.error());
    return signed_out_status();
}

}  // namespace velmora::desktop
