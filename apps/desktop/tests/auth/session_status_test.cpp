/*
 * Checks how the stored session and the gateway's balance reply combine into one status value.
 * Without a usable token the status is signed out and nothing is requested. With one, a readable
 * balance is shown and stored, while an unreadable, failed or absent reply falls back to the
 * stored balance and marks it stale. A refused token clears the session. The environment and .env
 * both hold the session, so the tests look at both after a change.
 */
#include "velmora/desktop/auth/session_status.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/account_fixture.hpp"
#include "velmora/core/env.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using testing::AccountTest;
using testing::GatewaySim;
using testing::Reply;
using testing::Route;

// Compared as whole text, so the order of the members counts too. There is no activationRequired
// member, because it is written just when the value is known.
constexpr const char* kSignedOut =
    R"({"authenticated":false,"credits":null,"heldCredits":null,"pendingHolds":null,"creditsStale":false,"cleanupFailed":false,"email":null,"invitationUser":null,"reason":"anonymous"})";

class Status : public AccountTest {};

TEST_F(Status, NoSessionIsSignedOutWithoutARequest) {
    EXPECT_EQ(session_status(settings).to_json_text(), kSignedOut);
    // A base address alone is no session, and a token made of spaces counts as no token.
    write_env("VELMORA_PROXY_URL=" + sim.base_url() + "\nVELMORA_USER_TOKEN=   \n");
    EXPECT_EQ(session_status(settings).to_json_text(), kSignedOut);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Status, FreshBalanceIsShownAndStored) {
    store_session("VELMORA_CREDITS=12\nVELMORA_ACCOUNT_EMAIL=a@b.c\nVELMORA_INVITATION_USER=true\n");
    // A balance below zero is legitimate and must be neither clamped nor refused.
    sim.set_credits(-5);
    // A hold of 0 credits still counts as a hold, hence heldCredits 0 beside pendingHolds 1.
    sim.add_hold(0);
    const auto s = session_status(settings);
    EXPECT_EQ(s.to_json_text(),
              R"({"authenticated":true,"credits":-5,"heldCredits":0,"pendingHolds":1,"creditsStale":false,"cleanupFailed":false,"email":"a@b.c","invitationUser":true,"reason":"authenticated"})");
    // The stored 12 must be replaced in the file and in the environment, or a later offline status
    // would show the old balance.
    EXPECT_NE(env_file().find("VELMORA_CREDITS=-5\n"), std::string::npos) << env_file();
    EXPECT_EQ(core::env_raw("VELMORA_CREDITS"), "-5");
    const auto req = sim.requests(Route::UserCredits).at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/user/credits");
    EXPECT_EQ(req.header("authorization"), "Bearer " + sim.token());
    EXPECT_EQ(req.header("x-velmora-client-version"), "0.4.26");

    // The earlier reply led to no activationRequired member. Now the gateway states it, and the
    // same session reports it.
    sim.set_activation_required(true);
    EXPECT_EQ(session_status(settings).activation_required, true);
}

// The session survives each reply here. A 5xx gives RecoveryFailed, and a 200 gives Authenticated
// even when its body is unusable. The stale mark follows the balance alone: it is set when the
// reply holds no whole-number credits.
TEST_F(Status, DecisionTable) {
    // For "100.0" the balance is refused although it equals a whole number, and the valid
    // held_credits of 1 beside it is dropped as well. For "held 2.5" it is the other way round:
    // the bad held value is left out and the balance of 10 stays fresh. A stored " 12" cannot be
    // read back, but "+7" reads as 7.
    struct Case {
        const char* name;
        std::string stored_credits;
        Reply reply;
        SessionReason reason;
        std::optional<std::int64_t> credits;
        bool stale;
        std::optional<bool> activation;
        std::optional<std::int64_t> held;
    } cases[] = {
        {"500", "12", Reply::text(500, "boom"), SessionReason::RecoveryFailed, 12, true, std::nullopt, std::nullopt},
        {"not json", "12", Reply::text(200, "ok"), SessionReason::Authenticated, 12, true, std::nullopt, std::nullopt},
        {"body broke off", "12", Reply::dropped(), SessionReason::Authenticated, 12, true, std::nullopt, std::nullopt},
        {"100.0", "12", Reply::json(200, Json{{"credits", 100.0}, {"held_credits", 1}}), SessionReason::Authenticated, 12,
         true, std::nullopt, std::nullopt},
        {"activation as text", "12", Reply::json(200, Json{{"credits", 3}, {"activation_required", "true"}}),
         SessionReason::Authenticated, 3, false, std::nullopt, std::nullopt},
        {"activation without credits", "", Reply::json(200, Json{{"activation_required", false}}),
         SessionReason::Authenticated, std::nullopt, true, false, std::nullopt},
        {"held 2.5", "", Reply::json(200, Json{{"credits", 10}, {"held_credits", 2.5}}), SessionReason::Authenticated, 10,
         false, std::nullopt, std::nullopt},
        {"stored with a space", " 12", Reply::text(502, ""), SessionReason::RecoveryFailed, std::nullopt, true,
         std::nullopt, std::nullopt},
        {"stored +7", "+7", Reply::text(502, ""), SessionReason::RecoveryFailed, 7, true, std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        // Set in the environment: the .env reader trims values.
        store_session("VELMORA_ACCOUNT_EMAIL=a@b.c\n");
        // Needed for each row, since a fresh balance is itself stored: without it the 3 from
        // "activation as text" would carry over into the next row.
        env.set("VELMORA_CREDITS", c.stored_credits);
        sim.queue(Route::UserCredits, c.reply);
        const auto s = session_status(settings);
        EXPECT_EQ(s.reason, c.reason) << c.name;
        EXPECT_TRUE(s.authenticated) << c.name;
        EXPECT_EQ(s.credits, c.credits) << c.name;
        EXPECT_EQ(s.credits_stale, c.stale) << c.name;
        EXPECT_EQ(s.activation_required, c.activation) << c.name;
        EXPECT_EQ(s.held_credits, c.held) << c.name;
        EXPECT_EQ(s.email, "a@b.c") << c.name;
        // An unknown value must leave the member out altogether, not write it as null.
        EXPECT_EQ(s.to_json().contains("activationRequired"), c.activation.has_value()) << c.name;
    }
}

TEST_F(Status, OfflineKeepsTheStoredBalance) {
    settings.timeout_scale = 0.05;  // the delayed reply must outlast the client
    // Nothing answers at this address, so the status has to come from the stored lines alone.
    write_env("VELMORA_PROXY_URL=" + GatewaySim::refused_url() +
              "\nVELMORA_USER_TOKEN=tok\nVELMORA_CREDITS=12\nVELMORA_ACCOUNT_EMAIL=a@b.c\n");
    auto s = session_status(settings);
    EXPECT_EQ(s.to_json_text(),
              R"({"authenticated":true,"credits":12,"heldCredits":null,"pendingHolds":null,"creditsStale":true,"cleanupFailed":false,"email":"a@b.c","invitationUser":null,"reason":"offline"})");

    // A reply held past the (shortened) time-out is no reply.
    env.set("VELMORA_PROXY_URL", sim.base_url());
    env.set("VELMORA_USER_TOKEN", sim.token());
    sim.queue(Route::UserCredits, Reply::json(200, Json{{"credits", 1}}).after(std::chrono::seconds(3)));
    s = session_status(settings);
    EXPECT_EQ(s.reason, SessionReason::Offline);
    // The late reply carries a balance of 1, which must reach neither the status nor the file.
    EXPECT_EQ(s.credits, 12);
    EXPECT_NE(env_file().find("VELMORA_CREDITS=12\n"), std::string::npos);
}

TEST_F(Status, RefusedTokenClearsTheSession) {
    store_session("VELMORA_CREDITS=12\n");
    // A 403 ends the session just as the 401 further down does.
    sim.queue(Route::UserCredits, Reply::json(403, Json{{"detail", "forbidden"}}));
    auto s = session_status(settings);
    EXPECT_EQ(s.reason, SessionReason::Expired);
    EXPECT_FALSE(s.authenticated);
    EXPECT_FALSE(s.credits);
    EXPECT_FALSE(s.cleanup_failed);
    // The token line stays in the file with an empty value, and the base address is kept.
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=\n"), std::string::npos);
    EXPECT_NE(env_file().find("VELMORA_PROXY_URL=" + sim.base_url()), std::string::npos);
    EXPECT_FALSE(core::env_raw("VELMORA_USER_TOKEN"));

    // The file can't be written: cleanupFailed, and the environment is cleared all the same.
    block_data_dir();
    // The first half removed this variable and the file is now out of reach, so the environment is
    // the one place the token can come from.
    env.set("VELMORA_USER_TOKEN", sim.token());
    sim.queue(Route::UserCredits, Reply::json(401, Json::object()));
    s = session_status(settings);
    EXPECT_EQ(s.reason, SessionReason::Expired);
    EXPECT_TRUE(s.cleanup_failed);
    EXPECT_FALSE(core::env_raw("VELMORA_USER_TOKEN"));
}

TEST_F(Status, LogoutGivesTheSignedOutStatus) {
    // The status call that follows reads the file into the environment, so logout has a session to
    // clear in both places.
    store_session("VELMORA_CREDITS=12\nVELMORA_ACCOUNT_EMAIL=a@b.c\n");
    (void)session_status(settings);
    auto out = logout();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->to_json_text(), kSignedOut);
    EXPECT_NE(env_file().find("VELMORA_PROXY_URL=" + sim.base_url() + "\n"), std::string::npos);
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=\n"), std::string::npos);
    EXPECT_NE(env_file().find("VELMORA_ACCOUNT_EMAIL=\n"), std::string::npos);
    // Asked again, the status must not find the old token in either place.
    EXPECT_EQ(session_status(settings).to_json_text(), kSignedOut);

    // Logout reports the failed write even though there is no longer a session to clear.
    block_data_dir();
    EXPECT_EQ(logout().error(), "无法清理本地登录状态，请检查用户目录权限");
}

}  // namespace
}  // namespace velmora::desktop
