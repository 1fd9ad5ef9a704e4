/*
 * Checks how a login session is written to .env, mirrored in the environment, loaded back and
 * cleared. Saving and clearing edit just the session's own lines and leave the engine settings in
 * the same file alone. Loading prefers the environment to the file and does the trimming that
 * saving leaves undone. The order of the two writes matters when the file cannot be written: a
 * failed save leaves the environment as it was, while a failed clear still empties it.
 */
#include "velmora/desktop/auth/session_store.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "velmora/core/env.hpp"

namespace velmora::desktop {
namespace {

using testing::AccountTest;
using testing::kBuiltIn;

class SessionStore : public AccountTest {};

// The token is there twice with a blank line and a foreign key in between, so a rewrite that moves
// lines or leaves the repeat behind shows up.
constexpr const char* kEngineSettings =
    "# engine settings\n"
    "VELMORA_ASR_PROVIDER=gateway\n"
    "VELMORA_USER_TOKEN=old\n"
    "\n"
    "OPENAI_API_KEY=sk-keep\n"
    "VELMORA_USER_TOKEN=old-repeat\n";

TEST_F(SessionStore, SaveRewritesTheFiveKeysAndKeepsOtherLines) {
    write_env(kEngineSettings);
    // The first token line is rewritten where it stands and its repeat is dropped. The four keys
    // the file lacked are added at the end, and the base loses both slashes.
    ASSERT_TRUE(save_login_session(env_path(), "https://gw.example//", "tok", -5, std::string("a@b.c"), true));
    EXPECT_EQ(env_file(),
              "# engine settings\n"
              "VELMORA_ASR_PROVIDER=gateway\n"
              "VELMORA_USER_TOKEN=tok\n"
              "\n"
              "OPENAI_API_KEY=sk-keep\n"
              "VELMORA_PROXY_URL=https://gw.example\n"
              "VELMORA_CREDITS=-5\n"
              "VELMORA_ACCOUNT_EMAIL=a@b.c\n"
              "VELMORA_INVITATION_USER=true\n");
    EXPECT_EQ(core::env_raw("VELMORA_PROXY_URL"), "https://gw.example");
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), "tok");
    EXPECT_EQ(core::env_raw("VELMORA_CREDITS"), "-5");
    EXPECT_EQ(core::env_raw("VELMORA_ACCOUNT_EMAIL"), "a@b.c");
    EXPECT_EQ(core::env_raw("VELMORA_INVITATION_USER"), "true");

    // Unknown values: empty lines in the file, variables removed; spaces around the base stay.
    ASSERT_TRUE(save_login_session(env_path(), " https://gw.example/ ", "tok2", std::nullopt, std::nullopt, std::nullopt));
    // The base ends in a space here, so its slash is not at the end and stays too. Loading trims
    // such a value later.
    EXPECT_NE(env_file().find("VELMORA_PROXY_URL= https://gw.example/ \n"), std::string::npos) << env_file();
    EXPECT_NE(env_file().find("VELMORA_CREDITS=\nVELMORA_ACCOUNT_EMAIL=\nVELMORA_INVITATION_USER=\n"), std::string::npos);
    // The variables must be gone, not set to empty text, so that unknown reads the same as never
    // stored.
    EXPECT_FALSE(core::env_raw("VELMORA_CREDITS"));
    EXPECT_FALSE(core::env_raw("VELMORA_ACCOUNT_EMAIL"));
    EXPECT_FALSE(core::env_raw("VELMORA_INVITATION_USER"));
    EXPECT_EQ(read_account_identity().email, std::nullopt);
}

TEST_F(SessionStore, ClearEmptiesFourKeysAndKeepsTheBase) {
    // The last line has no line feed. Clearing must add one before it appends, or the token key
    // would run on from "gateway".
    write_env("# comment\nVELMORA_ASR_PROVIDER=gateway");
    ASSERT_TRUE(clear_login_session(env_path()));
    EXPECT_EQ(env_file(),
              "# comment\nVELMORA_ASR_PROVIDER=gateway\n"
              "VELMORA_USER_TOKEN=\nVELMORA_CREDITS=\nVELMORA_ACCOUNT_EMAIL=\nVELMORA_INVITATION_USER=\n");

    // This time the file has the base line, which clearing must leave as it is, both here and in
    // the environment.
    ASSERT_TRUE(save_login_session(env_path(), "https://gw.example", "tok", 3, std::string("a@b.c"), false));
    ASSERT_TRUE(clear_login_session(env_path()));
    EXPECT_NE(env_file().find("VELMORA_PROXY_URL=https://gw.example\n"), std::string::npos);
    EXPECT_EQ(core::env_raw("VELMORA_PROXY_URL"), "https://gw.example");
    for (const char* k : {"VELMORA_USER_TOKEN", "VELMORA_CREDITS", "VELMORA_ACCOUNT_EMAIL", "VELMORA_INVITATION_USER"})
        EXPECT_FALSE(core::env_raw(k)) << k;
    // The cleared file loads as no session.
    EXPECT_EQ(load_gateway_session(settings.build).error(), "登录状态已失效，请重新登录");
}

TEST_F(SessionStore, UnwritableDataFolderGivesBothTexts) {
    ASSERT_TRUE(save_login_session(env_path(), "https://gw.example", "tok", 3, std::string("a@b.c"), true));
    block_data_dir();
    // A new session that cannot be stored must not take effect halfway, so the environment keeps
    // "tok" and not "new".
    EXPECT_EQ(save_login_session(env_path(), "https://other", "new", 1, std::nullopt, std::nullopt).error(),
              "无法保存登录状态，请检查用户目录权限");
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), "tok");  // the earlier session stays
    // Clearing goes the other way: the user ends up signed out for this process even though the
    // file still could not be changed.
    EXPECT_EQ(clear_login_session(env_path()).error(), "无法清理本地登录状态，请检查用户目录权限");
    EXPECT_FALSE(core::env_raw("VELMORA_USER_TOKEN"));  // cleared all the same
    EXPECT_FALSE(core::env_raw("VELMORA_CREDITS"));
}

TEST_F(SessionStore, LoadTrimsTokenAndBaseAndLetsTheEnvironmentWin) {
    // Spaces around both values and the slash at the end of the base are removed on loading.
    write_env("VELMORA_PROXY_URL=  https://gw.example/  \nVELMORA_USER_TOKEN=  tok  \n");
    auto s = load_gateway_session(settings.build);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->token, "tok");
    EXPECT_EQ(s->base_url, "https://gw.example");

    // "/" strips to nothing, and the result is the built-in address, not the base stored in the
    // file: a variable that is set hides the file's value even when it is unusable.
    env.set("VELMORA_PROXY_URL", "/");
    env.set("VELMORA_USER_TOKEN", "from-env");
    s = load_gateway_session(settings.build);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->token, "from-env");
    EXPECT_EQ(s->base_url, kBuiltIn);

    // Blank in both places, so neither source can supply a token.
    env.set("VELMORA_USER_TOKEN", "   ");
    write_env("VELMORA_USER_TOKEN=   \n");
    EXPECT_EQ(load_gateway_session(settings.build).error(), "登录状态已失效，请重新登录");
}

// The mark must match "true" or "false" exactly, with no trimming and no change of case. Anything
// else in the table reads as unknown, not as false. The e-mail address, by contrast, is trimmed.
TEST_F(SessionStore, AccountIdentityReadsExactMarks) {
    struct Case {
        const char* mark;
        std::optional<bool> value;
    } cases[] = {{"true", true}, {"false", false}, {"True", std::nullopt}, {" true", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        env.set("VELMORA_INVITATION_USER", c.mark);
        EXPECT_EQ(read_account_identity().invitation_user, c.value) << c.mark;
    }
    env.set("VELMORA_ACCOUNT_EMAIL", "  a@b.c \n");
    EXPECT_EQ(read_account_identity().email, "a@b.c");
}

// The caller passes the token that was refused, and the session is cleared just when that is still
// the stored one. A late refusal of "old-token" therefore cannot sign out a newer login. Spaces
// around the passed token are ignored in the comparison.
TEST_F(SessionStore, ExpireClearsOnlyTheRefusedToken) {
    ASSERT_TRUE(save_login_session(env_path(), "https://gw.example", "new-token", 3, std::nullopt, std::nullopt));
    EXPECT_EQ(expire_session_if_current(env_path(), "old-token"), ExpireOutcome::Kept);
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), "new-token");
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=new-token\n"), std::string::npos);
    EXPECT_EQ(expire_session_if_current(env_path(), " new-token "), ExpireOutcome::Cleared);
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
