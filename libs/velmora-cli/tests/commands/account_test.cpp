// login and register against the loopback gateway stand-in, run through the built engine.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/account.hpp"
#include "velmora/core/json.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli;
using namespace velmora::cli::testing;
using testsupport::GatewaySim;
using testsupport::GatewaySimOptions;
using testsupport::Reply;
using testsupport::Route;

namespace {

const std::string kSessionToken = "tok_0123456789abcdefghijklmnop";  // 29 characters
const std::string kMaskedSession = "tok_01...mnop";

GatewaySimOptions sim_options() {
    GatewaySimOptions o;
    o.token = kSessionToken;
    o.credits = 75;
    o.accounts = {{"lin@example.test", "pass word"}, {"typed@example.test", " typed pw "}};
    o.invite_codes = {"INV-7"};
    return o;
}

class Account : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        env.set("VELMORA_PROXY_URL", sim.base_url() + "/");
    }

    std::string config_line() const { return "config: " + env_file().string() + "\n"; }

    GatewaySim sim{sim_options()};
};

}  // namespace

TEST(MaskToken, ShortTokensShowOnlyTheirLength) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "*** (0 chars)"},
        {"abcdefghij", "*** (10 chars)"},
        {"abcdefghijk", "*** (11 chars)"},
        {std::string(23, 'x'), "*** (23 chars)"},
        {"abcdefghijklmnopqrstuvwx", "abcdef...uvwx"},
        {"令牌令牌令牌令牌令牌令牌令牌令牌令牌令牌令牌令尾", "令牌令牌令牌...令牌令尾"},
    };
    for (const auto& [token, shown] : cases) EXPECT_EQ(mask_token(token), shown) << token;
}

TEST(LoginResponseReader, TokenRequiredCreditsOptionalNoRepeats) {
    struct Case {
        std::string body;
        std::optional<LoginResponse> ok;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {R"({"token":"t","credits":12,"user":{"id":1}})", LoginResponse{"t", 12}, ""},
        {R"({"token":"t","credits":null})", LoginResponse{"t", std::nullopt}, ""},
        {R"({"token":"t"})", LoginResponse{"t", std::nullopt}, ""},
        {R"({"token":"t","credits":-3})", LoginResponse{"t", -3}, ""},
        {R"({"credits":1})", std::nullopt, "missing field `token`"},
        {R"({"token":5})", std::nullopt, "`token`"},
        {R"({"token":"t","credits":1.5})", std::nullopt, "`credits`"},
        {R"({"token":"t","credits":"9"})", std::nullopt, "`credits`"},
        {R"({"token":"t","credits":9223372036854775808})", std::nullopt, "`credits`"},
        {R"({"token":"a","token":"b"})", std::nullopt, "parse error at line 1 column 20"},
        {R"(["token"])", std::nullopt, "expected an object"},
        {"<html>", std::nullopt, "parse error at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto got = parse_login_response(c.body);
        if (c.ok) {
            ASSERT_TRUE(got) << c.body << ": " << got.error();
            EXPECT_EQ(*got, *c.ok) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.body << ": " << got.error();
        }
    }
}

TEST(GatewayBase, TrimmedOfBlanksAndSlashesElseBuiltIn) {
    testsupport::ScopedEnv env;
    core::BuildConfig build;
    build.gateway_endpoint = "https://gw.example.test";
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {" http://127.0.0.1:9/// ", "http://127.0.0.1:9"},
        {"\u3000 ", "https://gw.example.test"},
        {std::nullopt, "https://gw.example.test"},
    };
    for (const auto& [value, base] : cases) {
        if (value) env.set("VELMORA_PROXY_URL", *value);
        else env.unset("VELMORA_PROXY_URL");
        EXPECT_EQ(gateway_base_url(build), base) << value.value_or("(unset)");
    }
    // A release build signs in at the given gateway too; only pipeline requests are fixed.
    build.dev_build = false;
    env.set("VELMORA_PROXY_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(gateway_base_url(build), "http://127.0.0.1:9");
    env.unset("VELMORA_PROXY_URL");
    EXPECT_EQ(gateway_base_url(build), "https://gw.example.test");
}

TEST_F(Account, TokenIsStoredWithoutAskingTheGateway) {
    const auto r = run({"login", "--token", "  abcdefghijklmnopqrstuvwxyz  ", "--email", "x@example.test"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Login token saved: token=abcdef...wxyz\n" + config_line());
    EXPECT_EQ(read_file(env_file()),
              "VELMORA_PROXY_URL=" + sim.base_url() + "\nVELMORA_USER_TOKEN=abcdefghijklmnopqrstuvwxyz\n");
    EXPECT_TRUE(sim.requests().empty());

    const auto blank = run({"login", "--token", " \t "});
    EXPECT_EQ(blank.code, 1);
    EXPECT_EQ(blank.err, "error: --token cannot be empty\n");
}

TEST_F(Account, LoginRepliesEachGiveTheirLine) {
    const std::string long_body = std::string(300, 'a') + std::string(100, 'b');
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the stand-in's own answer
        std::string password;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"200 with credits", std::nullopt, "  pass word\t", 0,
         "Login successful: credits=75, token=" + kMaskedSession + "\n" + config_line(), ""},
        {"200 without credits", Reply::json(200, core::Json{{"token", kSessionToken}}), "pw", 0,
         "Login successful: credits=unknown, token=" + kMaskedSession + "\n" + config_line(), ""},
        {"401", std::nullopt, "wrong", 1, "", "error: 邮箱或密码错误\n"},
        {"500, long body", Reply::text(500, long_body), "pw", 1, "",
         "error: login failed: HTTP 500: " + std::string(300, 'a') + "\n"},
        {"blank token", Reply::json(200, core::Json{{"token", "  "}, {"credits", 1}}), "pw", 1, "",
         "error: login response did not include token\n"},
        {"no token", Reply::json(200, core::Json{{"credits", 1}}), "pw", 1, "",
         "error: login response JSON invalid: missing field `token`\n"},
        {"duplicate member", Reply::text(200, R"({"token":"a","token":"b"})"), "pw", 1, "",
         "error: login response JSON invalid: parse error at line 1 column 20\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(env_file());
        if (c.reply) sim.queue(Route::AuthLogin, *c.reply);
        env.set("VELMORA_TEST_EMAIL", " lin@example.test ").set("VELMORA_TEST_PASSWORD", c.password);
        sim.clear_requests();
        const auto r = run({"login"});
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
        const auto requests = sim.requests(Route::AuthLogin);
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].target, "/api/auth/login") << c.name;
        // In this key order, with the address trimmed and the environment's password trimmed.
        std::string password = c.password;
        password.erase(0, password.find_first_not_of(" \t"));
        password.erase(password.find_last_not_of(" \t") + 1);
        EXPECT_EQ(requests[0].body, core::to_json_compact(core::OrderedJson{{"email", "lin@example.test"},
                                                                            {"password", password}}))
            << c.name;
        if (c.code == 0) {
            EXPECT_EQ(read_file(env_file()),
                      "VELMORA_PROXY_URL=" + sim.base_url() + "\nVELMORA_USER_TOKEN=" + kSessionToken + "\n");
            struct stat st {};
            ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(env_file())) << c.name << ": nothing is written on failure";
        }
        // Neither secret reaches the output.
        for (const std::string& secret : {std::string("pass word"), kSessionToken})
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << c.name;
    }
}

TEST_F(Account, PromptsReadLinesFromAPipeAndKeepOtherKeys) {
    write_file(env_file(), "# mine\nPELLIX_SCENE_THRESHOLD=0.4\nVELMORA_USER_TOKEN=old\n");
    const auto r = run({"login"}, "  typed@example.test \n typed pw \n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Velmora email: Velmora password: \nLogin successful: credits=75, token=" + kMaskedSession +
                         "\n" + config_line());
    // A typed password is sent as typed.
    EXPECT_EQ(sim.requests(Route::AuthLogin).at(0).json()["password"], " typed pw ");
    EXPECT_EQ(read_file(env_file()), "# mine\nPELLIX_SCENE_THRESHOLD=0.4\nVELMORA_USER_TOKEN=" + kSessionToken +
                                         "\nVELMORA_PROXY_URL=" + sim.base_url() + "\n");

    const auto no_email = run({"login", "--email", "  "}, "\n");
    EXPECT_EQ(no_email.code, 1);
    EXPECT_EQ(no_email.err, "error: email cannot be empty\n");
    const auto no_password = run({"login", "--email", "lin@example.test"}, " \n");
    EXPECT_EQ(no_password.code, 1);
    EXPECT_EQ(no_password.err, "error: password cannot be empty\n");
    env.set("VELMORA_TEST_PASSWORD", "  ");
    const auto blank_env = run({"login", "--email", "lin@example.test"});
    EXPECT_EQ(blank_env.err, "error: VELMORA_TEST_PASSWORD cannot be empty\n");
    EXPECT_EQ(sim.requests(Route::AuthLogin).size(), 1u);
}

TEST_F(Account, CredentialsNeverGoInTheClearToARemoteHost) {
    env.set("VELMORA_PROXY_URL", "http://gateway.example.test").set("VELMORA_TEST_PASSWORD", "pw");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"login", "--email", "lin@example.test"},
          std::vector<std::string>{"register", "--email", "lin@example.test", "--invite-code", "INV-7"}}) {
        const auto r = run(words);
        EXPECT_EQ(r.code, 1) << words[0];
        EXPECT_EQ(r.err.rfind("error: refusing to send credentials to http://gateway.example.test/api/auth/", 0), 0u)
            << r.err;
        EXPECT_NE(r.err.find("loopback"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(env_file()));
}

TEST_F(Account, TransportFailureNamesTheCommand) {
    env.set("VELMORA_PROXY_URL", "http://127.0.0.1:1").set("VELMORA_TEST_EMAIL", "a@b").set("VELMORA_TEST_PASSWORD", "pw");
    const auto r = run({"login"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("error: login request failed: ", 0), 0u) << r.err;
    const auto reg = run({"register", "--email", "a@b", "--invite-code", "x"});
    EXPECT_EQ(reg.err.rfind("error: register request failed: ", 0), 0u) << reg.err;
}

TEST_F(Account, RegisterRepliesEachGiveTheirLine) {
    env.set("VELMORA_TEST_PASSWORD", "secret pw");
    struct Case {
        const char* name;
        std::optional<Reply> reply;
        std::string email;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"409 duplicate e-mail", std::nullopt, "lin@example.test", 1, "", "error: 邮箱已注册，请直接使用 velmora login\n"},
        {"400 detail", Reply::json(400, core::Json{{"detail", " 邀请码已过期 "}, {"error", "other"}}), "new@example.test",
         1, "", "error: 邀请码已过期\n"},
        {"400 error member", Reply::json(400, core::Json{{"error", "code used"}}), "new@example.test", 1, "",
         "error: code used\n"},
        {"400 detail object", Reply::json(400, core::Json{{"detail", {{"code", "X"}}}, {"error", "e"}}),
         "new@example.test", 1, "", "error: 邀请码无效、缺失或已用完\n"},
        {"400 plain text", Reply::text(400, "bad"), "new@example.test", 1, "", "error: 邀请码无效、缺失或已用完\n"},
        {"500", Reply::text(500, std::string(350, 'z')), "new@example.test", 1, "",
         "error: register failed: HTTP 500: " + std::string(300, 'z') + "\n"},
        {"no token", Reply::json(200, core::Json{{"credits", 1}}), "new@example.test", 1, "",
         "error: register response JSON invalid: missing field `token`\n"},
        {"blank token", Reply::json(201, core::Json{{"token", ""}}), "new@example.test", 1, "",
         "error: register response did not include token\n"},
        {"200", std::nullopt, " new@example.test ", 0, "Registration successful: credits=75\n" + config_line(), ""},
        {"201 null credits", Reply::json(201, core::Json{{"token", kSessionToken}, {"credits", nullptr}}),
         "other@example.test", 0, "Registration successful: credits=unknown\n" + config_line(), ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(env_file());
        if (c.reply) sim.queue(Route::AuthRegister, *c.reply);
        sim.clear_requests();
        const auto r = run({"register", "--email", c.email, "--invite-code", " INV-7 "});
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        const auto requests = sim.requests(Route::AuthRegister);
        ASSERT_EQ(requests.size(), 1u) << c.name;
        std::string email = c.email;
        email.erase(0, email.find_first_not_of(' '));
        email.erase(email.find_last_not_of(' ') + 1);
        EXPECT_EQ(requests[0].body, core::to_json_compact(core::OrderedJson{
                                        {"email", email}, {"password", "secret pw"}, {"invite_code", "INV-7"}}))
            << c.name;
        EXPECT_EQ(std::filesystem::exists(env_file()), c.code == 0) << c.name;
    }
    EXPECT_TRUE(sim.has_account("new@example.test"));

    const auto no_code = run({"register", "--email", "a@example.test", "--invite-code", " "});
    EXPECT_EQ(no_code.err, "error: 邀请码不能为空\n");
    const auto missing = run({"register", "--email", "a@example.test"});
    EXPECT_EQ(missing.code, 2) << "a usage error, before any prompt";
    EXPECT_EQ(missing.out, "");
}

// A 2xx reply that does not parse is told by its line and column only: the reader's own text
// quotes what it read, and a gateway that echoes the request would put the password there (or a
// piece of it, where the quote is cut).
TEST_F(Account, UnparsableRepliesShowOnlyWhereTheyBreak) {
    const std::string password = "Sup3r-Secret-pw-" + std::string(90, 'q');
    env.set("VELMORA_TEST_EMAIL", "lin@example.test").set("VELMORA_TEST_PASSWORD", password);
    struct Case {
        const char* name;
        std::string body;
        std::string where;  // " at line L column C" follows "parse error"
    };
    const std::vector<Case> cases = {
        {"cut off in the echoed password", "{\"password\": \"" + password, "line 1 column "},
        {"the echo unquoted", "{\"token\": \"t\",\n  \"password\": " + password + "}", "line 2 column "},
        {"the password as a repeated key", "{\"" + password + "\": 1, \"" + password + "\": 2, \"token\": \"t\"}",
         "line 1 column "},
        {"plain text", password, "line 1 column "},
    };
    for (const auto& c : cases) {
        for (const std::string command : {"login", "register"}) {
            SCOPED_TRACE(command + ", " + c.name);
            std::vector<std::string> words{command};
            if (command == "register") {
                sim.queue(Route::AuthRegister, Reply::text(200, c.body));
                words.insert(words.end(), {"--email", "new@example.test", "--invite-code", "INV-7"});
            } else {
                sim.queue(Route::AuthLogin, Reply::text(200, c.body));
            }
            const auto r = run(words);
            EXPECT_EQ(r.code, 1);
            const std::string prefix = "error: " + command + " response JSON invalid: parse error at " + c.where;
            ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
            const std::string column = r.err.substr(prefix.size());
            EXPECT_EQ(column.find_first_not_of("0123456789"), column.size() - 1) << r.err;
            EXPECT_EQ(column.back(), '\n');
            EXPECT_EQ((r.out + r.err).find("Sup3r"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(env_file()));
        }
    }
}

namespace {

// The engine with a pseudo-terminal as its standard streams; `typed` is written to the terminal
// once the output shows `after`. Returns everything the terminal showed.
std::string run_on_terminal(const std::vector<std::string>& words, const std::string& after, const std::string& typed) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "(no pty)";
    const std::string slave = ::ptsname(master);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    std::vector<std::string> argv = words;
    argv.insert(argv.begin(), VELMORA_ENGINE_PATH);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    std::string shown;
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[512];
            const auto n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO: the engine closed the terminal
            shown.append(buf, static_cast<std::size_t>(n));
        }
        if (!sent && shown.find(after) != std::string::npos) {
            (void)!::write(master, typed.data(), typed.size());
            sent = true;
        }
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(master);
    return shown;
}

}  // namespace

TEST_F(Account, PasswordTypedAtATerminalIsNotEchoed) {
    const std::string shown = run_on_terminal({"login", "--email", "typed@example.test"}, "Velmora password: ",
                                              " typed pw \n");
    EXPECT_NE(shown.find("Velmora password: "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("typed pw"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Login successful: credits=75"), std::string::npos) << shown;
    EXPECT_EQ(sim.requests(Route::AuthLogin).at(0).json()["password"], " typed pw ");
}

// A gateway that echoes the request: the password never reaches the output, the session token
// held in the environment neither.
TEST_F(Account, SecretsInRepliesAndAddressesAreHidden) {
    const std::string password = "hunter2\"pw";
    env.set("VELMORA_TEST_EMAIL", "lin@example.test").set("VELMORA_TEST_PASSWORD", password);
    env.set("VELMORA_USER_TOKEN", "tok_env_session_0123456789");
    struct Case {
        const char* command;
        Route route;
        Reply reply;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"login", Route::AuthLogin, Reply::text(500, "bad request: password=hunter2\"pw end"),
         "error: login failed: HTTP 500: bad request: password=[redacted] end\n"},
        {"login", Route::AuthLogin,
         Reply::text(502, R"({"echo":{"password":"hunter2\"pw"},"auth":"tok_env_session_0123456789"})"),
         R"(error: login failed: HTTP 502: {"echo":{"password":"[redacted]"},"auth":"[REDACTED_USER_TOKEN]"})" "\n"},
        {"login", Route::AuthLogin, Reply::text(500, std::string(295, 'a') + password),
         "error: login failed: HTTP 500: " + std::string(295, 'a') + "[reda\n"},
        {"register", Route::AuthRegister, Reply::json(400, core::Json{{"detail", "weak: hunter2\"pw"}}),
         "error: weak: [redacted]\n"},
        {"register", Route::AuthRegister, Reply::text(503, "no hunter2\"pw"),
         "error: register failed: HTTP 503: no [redacted]\n"},
    };
    for (const auto& c : cases) {
        sim.queue(c.route, c.reply);
        const auto r = std::string(c.command) == "login"
                           ? run({"login"})
                           : run({"register", "--email", "lin@example.test", "--invite-code", "INV-7"});
        EXPECT_EQ(r.code, 1) << c.command;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    }

    // Echoed as ASCII-escaped JSON (either hex case, mixed with plain characters) or URL-encoded.
    env.set("VELMORA_TEST_PASSWORD", "密码hunter2");
    const std::pair<std::string, std::string> echoes[] = {
        {R"({"password":"\u5bc6\u7801hunter2","auth":"\u0074ok_env_session_0123456789"})",
         R"({"password":"[redacted]","auth":"[REDACTED_USER_TOKEN]"})"},
        {R"({"password":"\u5BC6码\u0068unter2"})", R"({"password":"[redacted]"})"},
        {"password=%E5%AF%86%e7%a0%81hunter2&token=tok%5Fenv_session_0123456789",
         "password=[redacted]&token=[REDACTED_USER_TOKEN]"},
    };
    for (const auto& [body, shown] : echoes) {
        sim.queue(Route::AuthLogin, Reply::text(502, body));
        const auto r = run({"login"});
        EXPECT_EQ(r.code, 1) << body;
        EXPECT_EQ(r.err, "error: login failed: HTTP 502: " + shown + "\n");
    }

    // A refused address is shown without its user info.
    env.set("VELMORA_PROXY_URL", "http://me:hunter2@gateway.example.test");
    const auto refused = run({"login"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err.rfind("error: refusing to send credentials to http://gateway.example.test/api/auth/login: ", 0),
              0u)
        << refused.err;
    EXPECT_EQ(refused.err.find("hunter2"), std::string::npos);
}
