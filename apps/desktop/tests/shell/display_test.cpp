// VelmoraApp under a headless X server (xvfb-run and dbus-run-session around this binary),
// driven through WebKitWebDriver. Each test opens its own window with temporary HOME and XDG
// folders; a recorder .desktop file stands in for the file manager and the browser.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velmora/desktop/lib/asset_builder.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/gateway_sim_program.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"
#include "velmora/testsupport/webdriver.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmora::core::Json;
using velmora::testsupport::read_file;
using velmora::testsupport::write_file;

// Sends one page call through the transport exactly as the web UI does and waits for its reply.
constexpr const char* kInvoke = R"JS(
const [cmd, args, done] = arguments;
const id = Math.floor(Math.random() * 1e9);
const on = (e) => {
  const reply = JSON.parse(e.detail);
  if (reply.id !== id) return;
  window.removeEventListener('velmora:reply', on);
  done(reply);
};
window.addEventListener('velmora:reply', on);
window.dispatchEvent(new CustomEvent('velmora:invoke', { detail: JSON.stringify({ id, cmd, args }) }));
)JS";

// Where the page settles without a session: the window opens at app://app/, the router goes on to login.
constexpr const char* kSignedOutUrl = "app://app/login";

// Polls `ready` every 100 ms for about `limit`; true once it holds.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
    for (long i = 0; i < limit.count() * 10; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

// The open dialog's window id, once it shows; empty when none showed. A busy small machine may take
// a long while to build and map GTK's dialog.
std::string file_dialog_window() {
    std::string id;
    eventually(
        [&] {
            id = run_output("xdotool search --onlyvisible --name '^选择文件$' 2>/dev/null | head -n1");
            return !id.empty();
        },
        std::chrono::seconds(120));
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

// Types `path` into the open dialog and presses Return; empty once the dialog has closed, else what
// went wrong. Keys typed while the dialog completes a folder name are sometimes lost, so a dialog
// still open after Return gets the path again, typed over its location field.
std::string type_into_file_dialog(const fs::path& path) {
    std::string w = file_dialog_window();
    if (w.empty()) return "no file dialog showed";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Real (XTEST) key presses into the focused dialog: GTK ignores events sent to a window.
        std::string keys = attempt == 0 ? " sleep 0.5" : " sleep 0.5 key ctrl+l sleep 0.3 key ctrl+a sleep 0.3";
        run_output("xdotool windowfocus " + w + keys + " type --delay 30 '" + path.string() + "'");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run_output("xdotool key Return");
        for (int i = 0; i < 150; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (run_output("xdotool search --onlyvisible --name '^选择文件$' 2>/dev/null").find(w) == std::string::npos) return {};
        }
    }
    return "the file dialog stayed open after the path was typed three times";
}

// dbus-monitor on the session bus's Notify calls, written to `log`, for the watch's life.
class NotifyWatch {
public:
    explicit NotifyWatch(const std::filesystem::path& log) {
        pid_ = run_output("dbus-monitor --session \"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" > '" +
                          log.string() + "' 2>&1 & echo $!");
        while (!pid_.empty() && pid_.back() == '\n') pid_.pop_back();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the monitor subscribes before any call
    }
    ~NotifyWatch() {
        if (!pid_.empty()) run_output("kill " + pid_);
    }
    NotifyWatch(const NotifyWatch&) = delete;
    NotifyWatch& operator=(const NotifyWatch&) = delete;

private:
    std::string pid_;
};

class Display : public ::testing::Test {
protected:
    velmora::testsupport::TempDir home;
    velmora::testsupport::ScopedEnv env;
    fs::path opened = home / "opened.txt";

    // Temporary HOME and XDG folders; `recorder` makes the recorder the default for folders and https.
    void prepare(bool automation, bool recorder) {
        // The system's own folders stay (MIME database, icons, schemas): Debian registers no
        // default for folders or https without a desktop installed.
        for (const char* d : {"data/applications", "config", "cache"}) fs::create_directories(home / d);
        env.set("HOME", home.path().string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CONFIG_HOME", (home / "config").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("VELMORA_DATA_DIR", (home / "velmora-data").string())
            .set("VELMORA_TESTAPP_DIR", home.path().string())
            .unset("BROWSER");
        if (automation) env.set("VELMORA_DESKTOP_AUTOMATION", "1");
        else env.unset("VELMORA_DESKTOP_AUTOMATION");
        if (recorder) {
            write_file(home / "record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
            fs::permissions(home / "record.sh", fs::perms::owner_all);
            write_file(home / "data/applications/recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (home / "record.sh").string() +
                           " %u\nMimeType=inode/directory;x-scheme-handler/https;\nNoDisplay=true\n");
            write_file(home / "config/mimeapps.list",
                       "[Default Applications]\ninode/directory=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n");
        }
    }

    std::optional<velmora::testsupport::WebDriver> open(const char* program) {
        auto driver = velmora::testsupport::WebDriver::start(WEBKIT_WEBDRIVER_PATH);
        EXPECT_TRUE(driver) << driver.error();
        if (!driver) return std::nullopt;
        auto session = driver->new_session(program);
        EXPECT_TRUE(session) << session.error();
        if (!session) return std::nullopt;
        // The page has loaded once its script rendered into #root.
        EXPECT_TRUE(eventually([&] {
            auto v = driver->execute("return document.readyState === 'complete' && !!document.querySelector('#root *');");
            return v && *v == true;
        }));
        return std::move(*driver);
    }

    // A copy of VelmoraApp with the real engine at bin/velmora beside it, where the desktop looks.
    // The engine runs with an empty runtime root (no Python workers) and none of the tuning
    // variables a developer's shell may hold.
    fs::path app_with_engine() {
        fs::create_directories(home / "engine" / "runtime" / "python-root");
        env.set("VELMORA_ENGINE_ROOT", (home / "engine").string())
            .set("VELMORA_PYTHON_ROOT", (home / "engine" / "runtime" / "python-root").string());
        for (const char* k : {"VELMORA_RESOURCE_ROOT", "VELMORA_USER_TOKEN", "VELMORA_CREDITS", "VELMORA_ACCOUNT_EMAIL",
                              "VELMORA_TEST_EMAIL", "VELMORA_TEST_PASSWORD", "VELMORA_INVITATION_USER", "VELMORA_RUN_ID",
                              "VELMORA_CREDIT_HOLD_ID", "VELMORA_JOB_ID", "VELMORA_JOB_CLAIM_ID", "VELMORA_TEST_PANIC_STAGE",
                              "VELMORA_TEST_PUBLISH_PAUSE", "PELLIX_LAYER1_PROVIDER", "PELLIX_FFPROBE_TIMEOUT",
                              "PELLIX_PERSON_REID_PROBE", "PELLIX_SPEAKER_SYNC", "PELLIX_ROSTER_CARRY", "http_proxy",
                              "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(k);
        const fs::path app = home / "app" / "VelmoraApp";
        fs::create_directories(app.parent_path() / "bin");
        fs::copy_file(VELMORA_APP_PATH, app);
        fs::create_symlink(VELMORA_ENGINE_PATH, app.parent_path() / "bin" / "velmora");
        return app;
    }

    // Six seconds: red, blue and green shots over two spoken phrases; an empty folder for the product.
    std::pair<fs::path, fs::path> clip_and_output_folder() {
        const fs::path clip = home / "videos" / "clip.mp4";
        const fs::path out = home / "deliveries";
        fs::create_directories(clip.parent_path());
        fs::create_directories(out);
        auto tools = velmora::media::MediaTools::locate();
        EXPECT_TRUE(tools);
        if (tools) {
            auto made = velmora::testsupport::write_three_shot_spoken_clip(tools->ffmpeg, clip);
            EXPECT_TRUE(made) << made.error().display();
        }
        return {clip, out};
    }

    static Json invoke(velmora::testsupport::WebDriver& d, const std::string& cmd, const Json& args = Json::object()) {
        auto r = d.execute_async(kInvoke, Json::array({cmd, args}));
        EXPECT_TRUE(r) << cmd << ": " << r.error();
        if (!r) return nullptr;
        r->erase("id");
        return *r;
    }
};

TEST_F(Display, WindowPagePolicyNavigationAndTransport) {
    prepare(true, true);
    velmora::testsupport::GatewaySim gateway;
    ASSERT_TRUE(gateway.start());
    env.set("VELMORA_PROXY_URL", gateway.base_url());
    auto d = open(VELMORA_APP_PATH);
    ASSERT_TRUE(d);

    // Window: 960 x 680 centred on the 1280 x 1024 screen; never smaller than 620 x 560.
    auto rect = d->window_rect();
    ASSERT_TRUE(rect) << rect.error();
    EXPECT_EQ(rect->width, 960);
    EXPECT_EQ(rect->height, 680);
    EXPECT_EQ(rect->x, (1280 - 960) / 2);
    EXPECT_EQ(rect->y, (1024 - 680) / 2);
    auto small = d->set_window_size(300, 300);
    ASSERT_TRUE(small) << small.error();
    EXPECT_TRUE(eventually([&] {
        auto r = d->window_rect();
        return r && r->width == 620 && r->height == 560;
    }));
    // The window opens at the page's root; signed out, the page's router lands on the login route.
    EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == kSignedOutUrl; })) << d->current_url().value_or("");
    EXPECT_TRUE(eventually([&] { return d->execute("return !!document.querySelector('form input[type=email]');").value_or(false) == true; }));

    // The document's policy names the bundle's digest.
    auto built = velmora::desktop::build_asset_table(VELMORA_WEB_DIST_PATH);
    ASSERT_TRUE(built);
    ASSERT_FALSE(built->script_digests.empty());
    auto policy = d->execute_async(
        "const done = arguments[0]; fetch('/').then(r => done(r.headers.get('content-security-policy')), e => done(String(e)));");
    ASSERT_TRUE(policy && policy->is_string()) << (policy ? policy->dump() : policy.error());
    EXPECT_NE(policy->get<std::string>().find("script-src 'self' " + built->script_digests[0]), std::string::npos) << *policy;

    // A script element added at run time does not run; an inline style applies.
    auto blocked = d->execute_async(R"JS(
const done = arguments[0];
const s = document.createElement('script');
s.textContent = 'window.__injected = 1;';
document.head.appendChild(s);
const box = document.createElement('div');
box.setAttribute('style', 'width: 37px; height: 5px');
document.body.appendChild(box);
setTimeout(() => done([window.__injected === undefined, box.getBoundingClientRect().width]), 300);
)JS");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, Json::array({true, 37}));

    // The page reaches no network: the stand-in gateway never hears the page's own probes (the
    // desktop's session and update commands may talk to it on the page's behalf).
    auto page_reached_gateway = [&] {
        for (const auto& r : gateway.requests())
            if (r.target.starts_with("/page-probe")) return true;
        return false;
    };
    auto fetched = d->execute_async("const [base, done] = arguments; fetch(base + '/page-probe').then(() => done('loaded'), () => done('refused'));",
                                    Json::array({gateway.base_url()}));
    EXPECT_EQ(fetched.value_or(fetched.error()), "refused");
    EXPECT_FALSE(page_reached_gateway());

    // Navigations away from the page are ignored (the marker shows the document was not replaced).
    ASSERT_TRUE(d->execute("window.__same_document = true; return true;"));
    for (std::string target : {std::string("file:///"), gateway.base_url() + "/page-probe-navigation"}) {
        ASSERT_TRUE(d->execute("location.href = arguments[0]; return true;", Json::array({target})));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(d->current_url().value_or(""), kSignedOutUrl) << target;
        EXPECT_EQ(d->execute("return window.__same_document === true;").value_or(false), true) << target;
    }
    EXPECT_FALSE(page_reached_gateway());

    // The page world has no message handler of its own.
    EXPECT_EQ(d->execute("return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora);")
                  .value_or("?"),
              "undefined");

    // Exact answers through the transport.
    write_file(home / "result" / "a.txt", "x");
    struct Case {
        const char* cmd;
        Json args;
        Json reply;
    } cases[] = {
        {"app_update_readiness", Json::object(), {{"ok", true}, {"value", "not-supported"}}},
        {"Login", Json::object(), {{"ok", false}, {"error", "Command Login not found"}}},
        {"plugin:dialog|save", Json::object(), {{"ok", false}, {"error", "Command plugin:dialog|save not allowed"}}},
        {"plugin:opener|open_url", {{"url", "https://x.invalid/"}}, {{"ok", false}, {"error", "Command plugin:opener|open_url not allowed"}}},
        {"open_result_folder", {{"path", (home / "result" / "a.txt").string()}}, {{"ok", false}, {"error", "结果文件夹不存在"}}},
        {"credit_transactions", {{"limit", 70000}},
         {{"ok", false}, {"error", "invalid args `limit` for command `credit_transactions`: invalid value: integer `70000`, expected u16"}}},
        {"plugin:notification|is_permission_granted", Json::object(), {{"ok", true}, {"value", true}}},
        {"open_result_folder", {{"path", (home / "result").string()}}, {{"ok", true}, {"value", nullptr}}},
    };
    for (const Case& c : cases) EXPECT_EQ(invoke(*d, c.cmd, c.args), c.reply) << c.cmd;

    // A clicked https link opens in the system browser; the page stays.
    ASSERT_TRUE(d->execute("const a = document.createElement('a'); a.id = 'paper'; a.href = 'https://papers.example.invalid/p1';"
                           "a.textContent = 'paper'; a.style.display = 'block'; document.body.prepend(a); return true;"));
    auto link = d->find_css("#paper");
    ASSERT_TRUE(link) << link.error();
    ASSERT_TRUE(d->click(*link));
    std::string expected = (home / "result").string() + "\nhttps://papers.example.invalid/p1\n";
    EXPECT_TRUE(eventually([&] { return read_file(opened) == expected; })) << read_file(opened);
    EXPECT_EQ(d->current_url().value_or(""), kSignedOutUrl);

    auto png = d->screenshot_png();
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG"));
    write_file(fs::path(VELMORA_BINARY_DIR) / "desktop-window.png", *png);
}

// Types into a page input or text area as a user would: React sees the native value setter and an input event.
constexpr const char* kType = R"JS(
const [selector, text] = arguments;
const input = document.querySelector(selector);
if (!input) return false;
Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set.call(input, text);
input.dispatchEvent(new Event('input', { bubbles: true }));
return true;)JS";

bool page_shows(velmora::testsupport::WebDriver& d, const std::string& text) {
    return eventually([&] {
        return d.execute("return document.body.innerText.includes(arguments[0]);", Json::array({text})).value_or(false) == true;
    });
}

// Both wait until the element is there and enabled: a page still restoring its state shows its
// buttons disabled, and a click on one does nothing.
bool click_css(velmora::testsupport::WebDriver& d, const std::string& selector) {
    bool found = eventually([&] {
        return d.execute("const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", Json::array({selector}))
                   .value_or(false) == true;
    });
    auto element = d.find_css(selector);
    return found && element && d.click(*element).has_value();
}

bool click_text(velmora::testsupport::WebDriver& d, const std::string& selector, const std::string& text) {
    return eventually([&] {
        return d.execute("const [s, t] = arguments;"
                         "const e = [...document.querySelectorAll(s)].find((x) => x.textContent.trim() === t && !x.disabled);"
                         "if (!e) return false; e.click(); return true;",
                         Json::array({selector, text}))
                   .value_or(false) == true;
    });
}

// Fills the login form and sends it.
bool sign_in(velmora::testsupport::WebDriver& d, const std::string& email, const std::string& password) {
    return d.execute(kType, Json::array({"input[name=email]", email})).value_or(false) == true &&
           d.execute(kType, Json::array({"input[autocomplete=current-password]", password})).value_or(false) == true &&
           click_css(d, "form.auth-form button[type=submit]");
}

// The real page against the stand-in gateway: restore, sign-in, the account card, sign-out.
TEST_F(Display, RealPageSignInAccountAndSignOut) {
    prepare(true, false);
    velmora::testsupport::GatewaySimOptions options;
    options.accounts = {{"demo@velmora.invalid", "correct horse"}};
    velmora::testsupport::GatewaySim gateway(options);
    ASSERT_TRUE(gateway.start());
    env.set("VELMORA_PROXY_URL", gateway.base_url());
    auto d = open(VELMORA_APP_PATH);
    ASSERT_TRUE(d);

    EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == kSignedOutUrl; })) << d->current_url().value_or("");
    EXPECT_TRUE(page_shows(*d, "登录后会返回你刚才访问的页面"));
    ASSERT_TRUE(sign_in(*d, "demo@velmora.invalid", "correct horse"));
    EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == "app://app/tasks"; })) << d->current_url().value_or("");

    // The wordmark's version is the program's own.
    std::string version = run_output(std::string(VELMORA_APP_PATH) + " --version");
    while (!version.empty() && version.back() == '\n') version.pop_back();
    version = version.substr(version.rfind(' ') + 1);
    EXPECT_EQ(d->execute("return document.querySelector('.wordmark-version')?.textContent;").value_or(nullptr), "v" + version);
    // A fresh data folder: the list settles on its empty state (a stuck loader fails here).
    EXPECT_TRUE(page_shows(*d, "还没有任务历史"));
    auto tasks_png = d->screenshot_png();
    if (tasks_png) write_file(fs::path(VELMORA_BINARY_DIR) / "desktop-window-tasks.png", *tasks_png);

    // A reload restores the stored session; a slow gateway shows the restoring screen meanwhile.
    gateway.queue(velmora::testsupport::Route::UserCredits,
                  velmora::testsupport::Reply::json(200, Json{{"credits", 1000}}).after(std::chrono::seconds(3)));
    ASSERT_TRUE(d->execute("location.reload(); return true;"));
    EXPECT_TRUE(page_shows(*d, "正在恢复登录状态"));
    EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == "app://app/tasks"; }));
    EXPECT_TRUE(eventually([&] { return d->execute("return !!document.querySelector('.wordmark-version');").value_or(false) == true; }));

    ASSERT_TRUE(click_css(*d, "a[href='/account']"));
    EXPECT_TRUE(page_shows(*d, "1,000 积分"));
    auto account_png = d->screenshot_png();
    if (account_png) write_file(fs::path(VELMORA_BINARY_DIR) / "desktop-window-account.png", *account_png);
    ASSERT_TRUE(click_text(*d, "button", "退出登录"));
    EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == kSignedOutUrl; })) << d->current_url().value_or("");
    EXPECT_TRUE(page_shows(*d, "你已安全退出登录。"));
}

// Registration of a new e-mail: the page sends no invitation code; only an open gateway accepts that.
TEST_F(Display, RealPageRegistrationWithAndWithoutAnInvitation) {
    for (bool open_registration : {true, false}) {
        SCOPED_TRACE(open_registration ? "open registration" : "invitation only");
        prepare(true, false);
        velmora::testsupport::GatewaySimOptions options;
        options.open_registration = open_registration;
        velmora::testsupport::GatewaySim gateway(options);
        ASSERT_TRUE(gateway.start());
        env.set("VELMORA_PROXY_URL", gateway.base_url());
        auto d = open(VELMORA_APP_PATH);
        ASSERT_TRUE(d);
        EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == kSignedOutUrl; }));
        ASSERT_TRUE(click_css(*d, "a[href='/register']"));
        EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == "app://app/register"; }));
        ASSERT_EQ(d->execute(kType, Json::array({"input[name=email]", "new@velmora.invalid"})).value_or(false), true);
        ASSERT_EQ(d->execute(kType, Json::array({"input[autocomplete=new-password]", "a new password"})).value_or(false), true);
        ASSERT_TRUE(click_css(*d, "form.auth-form button[type=submit]"));
        if (open_registration) {
            EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == "app://app/tasks"; })) << d->current_url().value_or("");
            EXPECT_TRUE(page_shows(*d, "激活信已发到 new@velmora.invalid"));
        } else {
            EXPECT_TRUE(page_shows(*d, "邀请码无效、缺失或已用完"));
            EXPECT_EQ(d->current_url().value_or(""), "app://app/register");
        }
        std::filesystem::remove_all(home / "velmora-data");
    }
}

// No browser and no file manager registered: each command says which one is missing.
TEST_F(Display, DownloadPageAndResultFolderWithoutOpeners) {
    prepare(true, false);
    fs::create_directories(home / "result");
    auto d = open(VELMORA_APP_PATH);
    ASSERT_TRUE(d);
    EXPECT_EQ(invoke(*d, "open_download_page"),
              (Json{{"ok", false}, {"error", "无法打开浏览器，请手动访问 www.velmora.invalid/download"}}));
    EXPECT_EQ(invoke(*d, "open_result_folder", {{"path", (home / "result").string()}}),
              (Json{{"ok", false}, {"error", "NO_FOLDER_OPENER"}}));
    EXPECT_EQ(invoke(*d, "open_result_folder", {{"path", (home / "gone").string()}}),
              (Json{{"ok", false}, {"error", "结果文件夹不存在"}}));
}

// The driver never answers such a request; a session, where one is allowed, comes in seconds.
TEST_F(Display, WithoutTheAutomationSettingNoSession) {
    prepare(false, false);
    auto driver = velmora::testsupport::WebDriver::start(WEBKIT_WEBDRIVER_PATH);
    ASSERT_TRUE(driver) << driver.error();
    EXPECT_FALSE(driver->new_session(VELMORA_APP_PATH, std::chrono::seconds(30)));
}

TEST_F(Display, ScriptedBodiesEventsNotificationsDialogAndClose) {
    prepare(true, false);
    auto d = open(VELMORA_TESTAPP_PATH);
    ASSERT_TRUE(d);

    // Listener: an event sent from a worker thread arrives as {event, id, payload}.
    ASSERT_TRUE(d->execute(R"JS(
window.__events = [];
window.addEventListener('velmora:callback', (e) => {
  const m = JSON.parse(e.detail);
  if (m.callback === 41 || m.callback === 42) window.__events.push(m);
});
return true;)JS"));
    Json listen = invoke(*d, "plugin:event|listen", {{"event", "velmora://task"}, {"target", {{"kind", "Any"}}}, {"handler", 41}});
    ASSERT_EQ(listen["ok"], true) << listen;
    Json listener = listen["value"];
    EXPECT_EQ(invoke(*d, "estimate_credits", {{"videoPath", "第一集.mp4"}}), (Json{{"ok", true}, {"value", nullptr}}));
    Json first = {{"callback", 41},
                  {"payload", {{"event", "velmora://task"}, {"id", listener},
                               {"payload", {{"type", "progress"}, {"stage", "准备素材"}, {"percent", 2}, {"message", "第一集.mp4"}}}}}};
    EXPECT_TRUE(eventually([&] { return d->execute("return window.__events;").value_or(nullptr) == Json::array({first}); }))
        << d->execute("return window.__events;").value_or(nullptr);
    EXPECT_EQ(invoke(*d, "plugin:event|unlisten", {{"event", "velmora://task"}, {"eventId", listener}})["ok"], true);
    invoke(*d, "estimate_credits", {{"videoPath", "after-unlisten"}});
    // A listener of the old document is gone after a reload.
    invoke(*d, "plugin:event|listen", {{"event", "velmora://task"}, {"target", {{"kind", "Any"}}}, {"handler", 42}});
    ASSERT_TRUE(d->execute("location.reload(); return true;"));
    EXPECT_TRUE(eventually([&] {
        auto v = d->execute("return document.readyState === 'complete' && !!document.querySelector('#root *') && !window.__events;");
        return v && *v == true;
    }));
    ASSERT_TRUE(d->execute(
        "window.__events = []; window.addEventListener('velmora:callback', (e) => { const m = JSON.parse(e.detail);"
        " if (m.callback === 41 || m.callback === 42) window.__events.push(m); }); return true;"));
    invoke(*d, "estimate_credits", {{"videoPath", "after-reload"}});
    invoke(*d, "app_update_readiness");  // a round trip after the event would have been queued
    EXPECT_EQ(d->execute("return window.__events;").value_or(nullptr), Json::array());

    // A notification reaches the session bus as Notify with its title and body.
    fs::path bus_log = home / "dbus.log";
    std::optional<NotifyWatch> monitor(std::in_place, bus_log);
    EXPECT_EQ(invoke(*d, "plugin:notification|notify", {{"options", {{"title", "处理完成"}, {"body", "第一集 已生成拉片"}}}})["ok"], true);
    EXPECT_TRUE(eventually([&] {
        std::string log = read_file(bus_log);
        return log.find("处理完成") != std::string::npos && log.find("第一集 已生成拉片") != std::string::npos;
    })) << read_file(bus_log);
    monitor.reset();

    // The open dialog: a typed CLIP.MP4 path reaches the page; Escape gives null.
    write_file(home / "videos" / "CLIP.MP4", "not really a video");
    const std::string open_dialog = R"JS(
window.__dialog = 'pending';
const id = 7;
window.addEventListener('velmora:reply', function on(e) {
  const r = JSON.parse(e.detail);
  if (r.id !== id) return;
  window.removeEventListener('velmora:reply', on);
  window.__dialog = r;
});
window.dispatchEvent(new CustomEvent('velmora:invoke', { detail: JSON.stringify({ id, cmd: 'plugin:dialog|open',
  args: { options: { multiple: false, directory: false, filters: [{ name: '视频', extensions: ['mp4', 'mkv'] }] } } }) }));
return true;)JS";
    ASSERT_TRUE(d->execute(open_dialog));
    ASSERT_EQ(type_into_file_dialog(home / "videos" / "CLIP.MP4"), "");
    Json chosen = {{"id", 7}, {"ok", true}, {"value", (home / "videos" / "CLIP.MP4").string()}};
    EXPECT_TRUE(eventually([&] { return d->execute("return window.__dialog;").value_or(nullptr) == chosen; }))
        << d->execute("return window.__dialog;").value_or(nullptr);
    ASSERT_TRUE(d->execute(open_dialog));
    std::string w = file_dialog_window();
    ASSERT_FALSE(w.empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run_output("xdotool windowfocus " + w + " sleep 0.5 key Escape");
    EXPECT_TRUE(eventually([&] {
        return d->execute("return window.__dialog;").value_or(nullptr) == Json{{"id", 7}, {"ok", true}, {"value", nullptr}};
    }));

    // While cancel_processing blocks on a worker, the page still gets answers.
    ASSERT_TRUE(d->execute("window.dispatchEvent(new CustomEvent('velmora:invoke', { detail: JSON.stringify({ id: 9, cmd: 'cancel_processing', args: {} }) })); return true;"));
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "entered"); }));
    EXPECT_EQ(invoke(*d, "app_update_readiness"), (Json{{"ok", true}, {"value", "not-supported"}}));

    // Closing the window while that body still blocks runs the exit hook and ends the program.
    auto closed = d->close_window();
    EXPECT_TRUE(closed) << closed.error();
    EXPECT_TRUE(eventually([&] { return fs::exists(home / "exit-hook"); }));
    EXPECT_TRUE(eventually([&] { return run_output("pgrep -f '^" + std::string(VELMORA_TESTAPP_PATH) + "'").empty(); }));
}

// Notes each section heading the new-task page shows, in order: a phase may pass between two polls.
constexpr const char* kPhaseRecorder = R"JS(
window.__phases = [];
const note = () => {
  const e = document.querySelector('.page-section > .eyebrow');
  const t = e ? e.textContent.trim() : null;
  if (t && window.__phases[window.__phases.length - 1] !== t) window.__phases.push(t);
};
new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
note();
return true;)JS";

// The new-task page's first step: the clip and the folder through the file dialogs, then the price
// of six seconds (one started minute).
void pick_clip_folder_and_price(velmora::testsupport::WebDriver& d, const fs::path& clip, const fs::path& out) {
    ASSERT_TRUE(click_text(d, "button", "选择视频"));
    ASSERT_EQ(type_into_file_dialog(clip), "") << "the video";
    ASSERT_TRUE(page_shows(d, "clip.mp4"));
    ASSERT_TRUE(click_text(d, "button", "选择文件夹"));
    ASSERT_EQ(type_into_file_dialog(out), "") << "the folder";
    ASSERT_TRUE(page_shows(d, "deliveries"));
    ASSERT_TRUE(click_text(d, "button", "查看费用"));
    ASSERT_TRUE(page_shows(d, "计费：1 分钟 × 10 积分/分钟")) << d.execute("return document.body.innerText;").value_or(nullptr);
}

// The task's result page once the engine has run; a loaded machine may take minutes, so a long bound
// and no timing check. Returns the page's address, empty when it never came.
std::string wait_for_result_page(velmora::testsupport::WebDriver& d) {
    std::string url;
    const bool finished = eventually(
        [&] {
            url = d.current_url().value_or("");
            return url.starts_with("app://app/tasks/") && url.ends_with("/result");
        },
        std::chrono::seconds(480));
    EXPECT_TRUE(finished) << url << "\n" << d.execute("return document.body.innerText;").value_or(nullptr);
    return finished ? url : std::string();
}

// The whole way of one task in the real window: the real engine beside the program, the stand-in
// gateway playing the queue, a generated clip picked in the file dialog, on to the result page,
// the desktop notice and the task list.
TEST_F(Display, RealTaskFromNewTaskPageToResultNoticeAndList) {
    prepare(true, false);
    const fs::path app = app_with_engine();

    velmora::testsupport::GatewaySimOptions options;
    options.accounts = {{"demo@velmora.invalid", "correct horse"}};
    options.transcript = {"今天我们去看海", "好啊一起走吧"};
    velmora::testsupport::GatewaySim gateway(options);
    ASSERT_TRUE(gateway.start());
    env.set("VELMORA_PROXY_URL", gateway.base_url());

    const auto [clip, out] = clip_and_output_folder();
    ASSERT_FALSE(HasFailure());

    auto d = open(app.c_str());
    ASSERT_TRUE(d);
    EXPECT_TRUE(eventually([&] { return d->current_url().value_or("") == kSignedOutUrl; })) << d->current_url().value_or("");
    ASSERT_TRUE(sign_in(*d, "demo@velmora.invalid", "correct horse"));
    ASSERT_TRUE(eventually([&] { return d->current_url().value_or("") == "app://app/tasks"; })) << d->current_url().value_or("");
    const fs::path bus_log = home / "dbus.log";
    const NotifyWatch monitor(bus_log);

    // New task: the clip and the folder from the file dialog, the price, the start.
    ASSERT_TRUE(click_css(*d, "a[href='/tasks/new']"));
    ASSERT_TRUE(eventually([&] { return d->current_url().value_or("") == "app://app/tasks/new"; }));
    ASSERT_TRUE(page_shows(*d, "选择素材与保存位置"));
    ASSERT_TRUE(d->execute(kPhaseRecorder));
    ASSERT_NO_FATAL_FAILURE(pick_clip_folder_and_price(*d, clip, out));
    ASSERT_TRUE(click_text(*d, "button", "确认扣除 10 积分并开始"));

    // Queued until the stand-in lets the job start.
    ASSERT_TRUE(page_shows(*d, "正在排队"));
    EXPECT_TRUE(page_shows(*d, "前方 0 个任务"));
    std::string job_id;
    ASSERT_TRUE(eventually([&] {
        auto polls = gateway.requests(velmora::testsupport::Route::VideoJobGet);
        if (polls.empty() || polls.front().segments.size() < 3) return false;
        job_id = polls.front().segments[2];
        return true;
    }));
    ASSERT_TRUE(gateway.set_job_status(job_id, "starting"));

    const std::string url = wait_for_result_page(*d);
    ASSERT_FALSE(url.empty());
    const std::string task_id = url.substr(std::string("app://app/tasks/").size(),
                                           url.size() - std::string("app://app/tasks/").size() - std::string("/result").size());
    // The start returns before the gateway has queued the job, so processing may show for a moment
    // before the queue; the queue then gives way to the engine's progress.
    const Json phases = d->execute("return window.__phases;").value_or(nullptr);
    ASSERT_TRUE(phases.is_array() && phases.size() >= 4) << phases;
    EXPECT_EQ(phases[0], "第一步") << phases;
    EXPECT_EQ(phases[1], "第二步") << phases;
    EXPECT_EQ(phases[phases.size() - 2], "等待运行槽位") << phases;
    EXPECT_EQ(phases.back(), "正在处理") << phases;

    // The result: the notice, the roster as chips and the transcribed lines.
    EXPECT_TRUE(page_shows(*d, "clip.mp4 做完了，下面就是这一集的角色和台词。"));
    ASSERT_TRUE(eventually([&] { return d->execute("return document.querySelectorAll('.dialogue-list .dialogue-row').length > 0;")
                                            .value_or(false) == true; }))
        << d->execute("return document.body.innerText;").value_or(nullptr);
    const Json chips = d->execute("return [...document.querySelectorAll('.chips .chip')].map((c) => c.textContent.trim());")
                           .value_or(nullptr);
    ASSERT_TRUE(chips.is_array() && chips.size() >= 2) << chips;
    EXPECT_EQ(chips[0], "全部");
    const Json lines = d->execute("return [...document.querySelectorAll('.dialogue-list .dialogue-row')].map((l) => "
                                  "[l.querySelector('.dialogue-who strong').textContent, l.querySelector('.dialogue-text').textContent]);")
                           .value_or(nullptr);
    ASSERT_TRUE(lines.is_array()) << lines;
    EXPECT_NE(lines.dump().find("今天我们去看海"), std::string::npos) << lines;
    EXPECT_NE(lines.dump().find("好啊一起走吧"), std::string::npos) << lines;
    // Every named speaker of a line has its chip (name, then its line count).
    for (const Json& line : lines) {
        const std::string speaker = line[0].get<std::string>();
        if (speaker == "[待确认]" || speaker == "待确认" || speaker == "[未知]" || speaker == "[未识别]") continue;
        EXPECT_TRUE(std::any_of(chips.begin(), chips.end(),
                                [&](const Json& c) { return c.get<std::string>().starts_with(speaker + " "); }))
            << speaker << " has no chip in " << chips;
    }
    // Tall enough for the roster and the lines in one picture.
    ASSERT_TRUE(d->set_window_size(960, 1000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto png = d->screenshot_png();
    ASSERT_TRUE(png) << png.error();
    EXPECT_TRUE(png->starts_with("\x89PNG"));
    write_file(home / "result.png", *png);
    write_file(fs::path(VELMORA_BINARY_DIR) / "desktop-window-result.png", *png);

    // The desktop notice went to the session bus with the program's name.
    EXPECT_TRUE(eventually([&] {
        const std::string log = read_file(bus_log);
        return log.find("\"薇摩拉\"") != std::string::npos && log.find("clip 做完了，回到薇摩拉看结果。") != std::string::npos;
    })) << read_file(bus_log);

    // The list, by the result page's back link: the task, done.
    ASSERT_TRUE(click_text(*d, "a.back-link", "返回任务列表"));
    ASSERT_TRUE(eventually([&] { return d->current_url().value_or("") == "app://app/tasks"; })) << d->current_url().value_or("");
    Json rows;
    EXPECT_TRUE(eventually([&] {
        rows = d->execute("return [...document.querySelectorAll('.task-list .task-row')].map((r) => "
                          "[r.getAttribute('href'), r.querySelector('.task-row-title').innerText]);")
                   .value_or(nullptr);
        return rows.is_array() && !rows.empty();
    }));
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0][0], "/tasks/" + task_id);
    const std::string title = rows[0][1].is_string() ? rows[0][1].get<std::string>() : "";
    EXPECT_NE(title.find("clip.mp4"), std::string::npos) << title;
    EXPECT_NE(title.find("已完成"), std::string::npos) << title;

    // The stand-in's job ended as succeeded: the desktop closed it.
    auto job = gateway.job(job_id);
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["status"], "succeeded") << *job;
}

// Notes the number of each queue place the new-task page shows ("前方 N 个任务"), in order.
constexpr const char* kQueuePlaceRecorder = R"JS(
window.__places = [];
const note = () => {
  const m = [...document.querySelectorAll('.page-section p')].map((e) => /^前方 (\d+) 个任务$/.exec(e.textContent.trim())).find((x) => x);
  if (m && window.__places[window.__places.length - 1] !== Number(m[1])) window.__places.push(Number(m[1]));
};
new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
note();
return true;)JS";

// The page's text of each element matching `selector`, white space runs made one space.
Json texts_of(velmora::testsupport::WebDriver& d, const std::string& selector) {
    return d.execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.replace(/\\s+/g, ' ').trim());",
                     Json::array({selector}))
        .value_or(nullptr);
}

// The desktop against the stand-in program as a person runs it (velmora-gateway-sim with a timed
// queue and demo answers), nothing played from inside the test: sign-in, a top-up order of the
// page's packages, a task with a character list through the queue (its place shown), the engine's
// progress and the result, the list, and the ledger's labels.
TEST_F(Display, RealTaskAgainstTheStandInProgram) {
    prepare(true, false);
    const fs::path app = app_with_engine();
    const auto [clip, out] = clip_and_output_folder();
    ASSERT_FALSE(HasFailure());
    write_file(home / "lines.txt", "今天我们去看海\n好啊一起走吧\n");
    auto gateway = velmora::testsupport::GatewaySimProgram::start(
        VELMORA_GATEWAY_SIM_PATH, {"--token", "program-token", "--quiet", "--account", "demo@velmora.invalid:correct horse",
                                   "--transcript", (home / "lines.txt").string(), "--queue-seconds", "4", "--demo-answers"});
    ASSERT_TRUE(gateway) << gateway.error();
    env.set("VELMORA_PROXY_URL", gateway->base_url());

    auto d = open(app.c_str());
    ASSERT_TRUE(d);
    auto at = [&](const std::string& url) { return eventually([&] { return d->current_url().value_or("") == url; }); };
    ASSERT_TRUE(at(kSignedOutUrl)) << d->current_url().value_or("");
    ASSERT_TRUE(sign_in(*d, "demo@velmora.invalid", "correct horse"));
    ASSERT_TRUE(at("app://app/tasks")) << d->current_url().value_or("");

    // Top-up: the page's three packages; the stand-in answers the second with its price and credits.
    ASSERT_TRUE(click_css(*d, "a[href='/account']"));
    ASSERT_TRUE(click_css(*d, "a[href='/account/credits']"));
    ASSERT_TRUE(click_text(*d, "button", "充值积分"));
    ASSERT_TRUE(page_shows(*d, "选择充值套餐"));
    EXPECT_EQ(texts_of(*d, ".topup-product"), Json::array({"充值 ¥10 100 积分 约 10 分钟视频处理", "充值 ¥100 1000 积分 约 100 分钟视频处理",
                                                            "充值 ¥300 3000 积分 约 300 分钟视频处理"}));
    ASSERT_TRUE(click_css(*d, ".topup-product[aria-label='充值 ¥100']"));
    ASSERT_TRUE(click_text(*d, "button", "生成支付二维码"));
    ASSERT_TRUE(page_shows(*d, "金额与积分为服务端返回值")) << d->execute("return document.body.innerText;").value_or(nullptr);
    EXPECT_EQ(texts_of(*d, ".topup-summary dd"), Json::array({"¥100", "1000 积分"}));
    auto topup_png = d->screenshot_png();
    if (topup_png) write_file(fs::path(VELMORA_BINARY_DIR) / "desktop-program-topup.png", *topup_png);
    ASSERT_TRUE(click_css(*d, "button[aria-label='关闭充值']"));

    // New task with a character list of two: the demo answers name the speakers after it.
    ASSERT_TRUE(click_css(*d, "a[href='/tasks/new']"));
    ASSERT_TRUE(at("app://app/tasks/new"));
    ASSERT_TRUE(page_shows(*d, "选择素材与保存位置"));
    ASSERT_TRUE(d->execute(kPhaseRecorder));
    ASSERT_TRUE(d->execute(kQueuePlaceRecorder));
    ASSERT_NO_FATAL_FAILURE(pick_clip_folder_and_price(*d, clip, out));
    ASSERT_TRUE(click_css(*d, "details.roster-panel > summary"));
    ASSERT_EQ(d->execute(kType, Json::array({"textarea[aria-label='人物表']", "阿杰｜杰哥\n小雨"})).value_or(false), true);
    ASSERT_TRUE(click_text(*d, "button", "确认扣除 10 积分并开始"));

    // The stand-in's queue lets the job start by itself after four seconds; then the engine runs.
    ASSERT_TRUE(page_shows(*d, "正在排队"));
    const std::string url = wait_for_result_page(*d);
    ASSERT_FALSE(url.empty());
    // The place counts down from the job's first reply (four seconds left: three ahead).
    const Json places = d->execute("return window.__places;").value_or(nullptr);
    ASSERT_TRUE(places.is_array() && !places.empty()) << places;
    EXPECT_EQ(places[0], 3) << places;
    for (std::size_t i = 1; i < places.size(); ++i) EXPECT_LT(places[i].get<int>(), places[i - 1].get<int>()) << places;
    const Json phases = d->execute("return window.__phases;").value_or(nullptr);
    ASSERT_TRUE(phases.is_array() && phases.size() >= 2) << phases;
    EXPECT_EQ(phases[phases.size() - 2], "等待运行槽位") << phases;
    EXPECT_EQ(phases.back(), "正在处理") << phases;

    // The result: the spoken lines in order, spoken by the two characters of the list.
    ASSERT_TRUE(eventually([&] { return d->execute("return document.querySelectorAll('.dialogue-list .dialogue-row').length > 0;")
                                            .value_or(false) == true; }))
        << d->execute("return document.body.innerText;").value_or(nullptr);
    const Json lines = d->execute("return [...document.querySelectorAll('.dialogue-list .dialogue-row')].map((l) => "
                                  "[l.querySelector('.dialogue-who strong').textContent, l.querySelector('.dialogue-text').textContent]);")
                           .value_or(nullptr);
    ASSERT_TRUE(lines.is_array() && lines.size() == 2) << lines;
    EXPECT_EQ(lines[0][1], "今天我们去看海") << lines;
    EXPECT_EQ(lines[1][1], "好啊一起走吧") << lines;
    EXPECT_EQ(std::set<std::string>({lines[0][0].get<std::string>(), lines[1][0].get<std::string>()}),
              std::set<std::string>({"阿杰", "小雨"}))
        << lines;
    ASSERT_TRUE(d->set_window_size(960, 1000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto result_png = d->screenshot_png();
    if (result_png) write_file(fs::path(VELMORA_BINARY_DIR) / "desktop-program-result.png", *result_png);

    // The list: the task, done.
    ASSERT_TRUE(click_text(*d, "a.back-link", "返回任务列表"));
    ASSERT_TRUE(at("app://app/tasks")) << d->current_url().value_or("");
    Json rows;
    EXPECT_TRUE(eventually([&] {
        rows = texts_of(*d, ".task-list .task-row .task-row-title");
        return rows.is_array() && !rows.empty();
    }));
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_NE(rows[0].get<std::string>().find("clip.mp4"), std::string::npos) << rows;
    EXPECT_NE(rows[0].get<std::string>().find("已完成"), std::string::npos) << rows;

    // The ledger, newest first: the hold's settlement, the hold, the registration grant, each with
    // its own label; the task's rows name the task.
    ASSERT_TRUE(click_css(*d, "a[href='/account']"));
    ASSERT_TRUE(click_css(*d, "a[href='/account/transactions']"));
    Json labels;
    EXPECT_TRUE(eventually([&] {
        labels = texts_of(*d, ".ledger-row .ledger-main strong");
        return labels.is_array() && labels.size() >= 3;
    })) << labels;
    EXPECT_EQ(labels, Json::array({"任务结算", "任务预扣", "注册赠送"}));
    const Json meta = texts_of(*d, ".ledger-row .ledger-meta");
    ASSERT_TRUE(meta.is_array() && meta.size() == 3) << meta;
    EXPECT_NE(meta[0].get<std::string>().find(" · 任务 · "), std::string::npos) << meta;
    EXPECT_NE(meta[1].get<std::string>().find(" · 任务 · "), std::string::npos) << meta;
    EXPECT_EQ(meta[2].get<std::string>().find(" · "), std::string::npos) << meta;
    auto ledger_png = d->screenshot_png();
    if (ledger_png) write_file(fs::path(VELMORA_BINARY_DIR) / "desktop-program-ledger.png", *ledger_png);
}

}  // namespace
