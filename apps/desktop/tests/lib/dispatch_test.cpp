/*
 * These tests send named commands with JSON arguments through a Dispatcher and compare the replies
 * with exact texts. A call goes from the name to its row in the command table, through argument
 * conversion, to the body bound in CommandBodies, and the result or error comes back through a
 * callback, perhaps on another thread. RecordingApp takes the place of the desktop and notes what
 * it was asked to open. Echoing bodies show the converted arguments, hand-written ones show how
 * outcomes are passed on, and the built-in ones are run with changed settings. The last test
 * covers the separate list of framework commands.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/desktop/lib/dispatch.hpp"
#include "velmora/desktop/lib/small_commands.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using core::OrderedJson;

struct RecordingApp : DesktopApp {
    bool open_result = true;
    FolderOpening folder_result = FolderOpening::opened;
    // Folders and web addresses share one list in call order. An entry is added before the result
    // is returned, so failed attempts are recorded too.
    std::vector<std::string> opened;
    FolderOpening open_folder(const std::filesystem::path& p) override {
        opened.push_back(p.string());
        return folder_result;
    }
    bool open_web_page(const std::string& url) override {
        opened.push_back(url);
        return open_result;
    }
    void emit_event(std::string_view, const OrderedJson&) override {}
};

// Each call through the dispatcher, waiting for its reply whichever thread sends it.
CommandReply call(Dispatcher& d, std::string_view name, const Json& args) {
    // The callback holds a reference to this local promise, so the function has to wait for the
    // reply before it returns. A command that never replied would hang the test here.
    std::promise<CommandReply> p;
    auto f = p.get_future();
    d.invoke(name, args, [&p](CommandReply r) { p.set_value(std::move(r)); });
    return f.get();
}

// Stand-ins that answer with what reached them, so conversions are visible in the reply.
CommandBodies echo_bodies(std::atomic<int>& runs) {
    CommandBodies b;
    // Binding a body for every row means that a refusal seen with these bodies comes from the
    // dispatcher, not from an unbound command.
    for (const CommandRow& row : command_table()) {
        // The counter is captured by reference and must outlive the dispatcher that holds these
        // bodies; the tests declare it first for that reason.
        b.bind(row.id, [&runs, name = row.name](DesktopApp&, const CommandArgs& a) -> CommandResult {
            // The counter is atomic because bodies may run on worker threads.
            ++runs;
            OrderedJson out;
            out["command"] = name;
            // Only arguments that are present are written, in this fixed order and not in the
            // order the caller sent them. The expected texts depend on it: videoPath, for example,
            // comes after inviteCode.
            for (auto [key, v] : {std::pair{"email", &a.email}, {"password", &a.password}, {"inviteCode", &a.invite_code},
                                  {"videoPath", &a.video_path}, {"productId", &a.product_id}, {"orderId", &a.order_id},
                                  {"taskId", &a.task_id}, {"path", &a.path}})
                if (*v) out[key] = **v;
            // A limit of 0 is still a value: the optional is tested, not the number, so 0 appears
            // in the reply.
            if (a.limit) out["limit"] = *a.limit;
            if (a.request) {
                // The output root is not echoed, so a wrong conversion of that field would not
                // show in these replies. Absent characters are written as null to tell them from
                // an empty string.
                out["request"] = {{"videoPath", a.request->video_path},
                                  {"credits", a.request->expected_hold_credits},
                                  {"duration", a.request->duration_seconds},
                                  {"characters", a.request->characters_json ? Json(*a.request->characters_json) : Json()}};
            }
            return out;
        });
    }
    return b;
}

TEST(Dispatch, EachNameReachesItsBodyWithConvertedArguments) {
    // The duration is a whole number on purpose: 61 must be accepted for a floating-point field,
    // and comes back as 61.0.
    const Json request = {{"videoPath", "/v/a.mp4"}, {"outputRoot", "/out"}, {"expectedHoldCredits", 12},
                          {"durationSeconds", 61}};
    // The rows cover the edges of conversion as well as the names: 0 and 65535 are the ends of the
    // limit's 16-bit range, an unused argument is ignored, and a request may be an array whose
    // values stand for the fields by position. In the array row 3 becomes the credits, 2.5 the
    // duration and "[]" the characters.
    struct Case {
        const char* name;
        Json args;
        const char* expected;
    } cases[] = {
        {"session_status", Json::object(), R"({"command":"session_status"})"},
        {"login", {{"email", " a@b "}, {"password", "pw"}}, R"({"command":"login","email":" a@b ","password":"pw"})"},
        {"register", {{"email", "a"}, {"password", "p"}, {"inviteCode", "x"}},
         R"({"command":"register","email":"a","password":"p","inviteCode":"x"})"},
        {"logout", Json::object(), R"({"command":"logout"})"},
        {"request_password_reset", {{"email", "e"}}, R"({"command":"request_password_reset","email":"e"})"},
        {"resend_activation", {{"unused", 1}}, R"({"command":"resend_activation"})"},
        {"credit_transactions", {{"limit", 0}}, R"({"command":"credit_transactions","limit":0})"},
        {"credit_transactions", {{"limit", 65535}}, R"({"command":"credit_transactions","limit":65535})"},
        {"estimate_credits", {{"videoPath", "/v.mp4"}}, R"({"command":"estimate_credits","videoPath":"/v.mp4"})"},
        {"create_topup_order", {{"productId", "p1"}}, R"({"command":"create_topup_order","productId":"p1"})"},
        {"query_topup_status", {{"orderId", "o1"}}, R"({"command":"query_topup_status","orderId":"o1"})"},
        {"check_for_update", Json::object(), R"({"command":"check_for_update"})"},
        {"start_processing", {{"request", request}},
         R"({"command":"start_processing","request":{"videoPath":"/v/a.mp4","credits":12,"duration":61.0,"characters":null}})"},
        {"start_processing", {{"request", Json::array({"/v", "/o", 3, 2.5, "[]"})}},
         R"({"command":"start_processing","request":{"videoPath":"/v","credits":3,"duration":2.5,"characters":"[]"}})"},
        {"cancel_processing", Json::object(), R"({"command":"cancel_processing"})"},
        {"list_user_tasks", Json::object(), R"({"command":"list_user_tasks"})"},
        {"get_user_task", {{"taskId", "t"}}, R"({"command":"get_user_task","taskId":"t"})"},
        {"get_task_script_view", {{"taskId", "t"}}, R"({"command":"get_task_script_view","taskId":"t"})"},
        {"open_result_folder", {{"path", "/p"}}, R"({"command":"open_result_folder","path":"/p"})"},
        {"open_download_page", Json::object(), R"({"command":"open_download_page"})"},
        {"app_update_readiness", Json::object(), R"({"command":"app_update_readiness"})"},
        {"start_app_update", Json::object(), R"({"command":"start_app_update"})"},
        {"install_app_update", Json::object(), R"({"command":"install_app_update"})"},
        {"cancel_app_update", Json::object(), R"({"command":"cancel_app_update"})"},
    };
    std::atomic<int> runs = 0;
    RecordingApp app;
    // The dispatcher is declared after the counter and the app it uses, so it is destroyed before
    // them.
    Dispatcher d(app, echo_bodies(runs));
    // The 24 rows above name 22 different commands, as credit_transactions and start_processing
    // appear twice. A command added to the table makes this fail until it gets a row here and the
    // number is raised.
    EXPECT_EQ(command_table().size(), 22u);
    for (const Case& c : cases) {
        CommandReply r = call(d, c.name, c.args);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        // The comparison is of text, so key order and number format count: 61.0 and 61 would
        // differ.
        EXPECT_EQ(core::to_json_compact(r.value), c.expected) << c.name;
    }
}

TEST(Dispatch, RefusalsAreExactAndRunNoBody) {
    // A complete request in which each field is valid; the cases below spoil one thing at a time,
    // so each error can have only one cause.
    const Json full = {{"videoPath", "/v"}, {"outputRoot", "/o"}, {"expectedHoldCredits", 1}, {"durationSeconds", 1}};
    // Works on a copy, so one case does not affect the next. A key that is not in the full
    // request, such as charactersJson, is added instead of replaced.
    auto with = [&](const char* key, Json v) {
        Json r = full;
        r[key] = std::move(v);
        return Json{{"request", r}};
    };
    // Names match by exact case, so Login is unknown although login exists. For the limit, 70000
    // and -1 have the right type but lie outside 0 to 65535 and are invalid values, while 1.5 is
    // an invalid type. A request array needs its first four values; only the fifth, the
    // characters, may be left out.
    struct Case {
        const char* name;
        Json args;
        const char* expected;
    } cases[] = {
        {"Login", Json::object(), "Command Login not found"},
        {"plugin:dialog|save", Json::object(), "Command plugin:dialog|save not found"},
        {"credit_transactions", {{"limit", 70000}},
         "invalid args `limit` for command `credit_transactions`: invalid value: integer `70000`, expected u16"},
        {"credit_transactions", {{"limit", -1}},
         "invalid args `limit` for command `credit_transactions`: invalid value: integer `-1`, expected u16"},
        {"credit_transactions", {{"limit", 1.5}},
         "invalid args `limit` for command `credit_transactions`: invalid type: floating point `1.5`, expected u16"},
        {"credit_transactions", Json::object(),
         "invalid args `limit` for command `credit_transactions`: command credit_transactions missing required key limit"},
        {"start_processing", Json::object(),
         "invalid args `request` for command `start_processing`: command start_processing missing required key request"},
        {"start_processing", with("expectedHoldCredits", 1.5),
         "invalid args `request` for command `start_processing`: invalid type for `expectedHoldCredits`: float, expected i64"},
        {"start_processing", with("durationSeconds", "1"),
         "invalid args `request` for command `start_processing`: invalid type for `durationSeconds`: string, expected f64"},
        {"start_processing", with("charactersJson", 5),
         "invalid args `request` for command `start_processing`: invalid type for `charactersJson`: integer, expected a string or null"},
        {"start_processing", {{"request", Json{{"videoPath", "/v"}}}},
         "invalid args `request` for command `start_processing`: missing field `outputRoot`"},
        {"start_processing", {{"request", Json::array({"/v", "/o", 1})}},
         "invalid args `request` for command `start_processing`: invalid length 3, expected 4 or 5 values"},
        {"get_user_task", {{"taskId", 7}},
         "invalid args `taskId` for command `get_user_task`: invalid type: integer `7`, expected a string"},
        {"login", {{"email", "a"}}, "invalid args `password` for command `login`: command login missing required key password"},
    };
    std::atomic<int> runs = 0;
    RecordingApp app;
    Dispatcher d(app, echo_bodies(runs));
    for (const Case& c : cases) {
        CommandReply r = call(d, c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.expected) << c.name << " " << c.args.dump();
    }
    // Read after all refusals: a body that ran before its arguments were fully converted would
    // have raised the count.
    EXPECT_EQ(runs.load(), 0);
    // The character table may be left out or null.
    EXPECT_TRUE(call(d, "start_processing", with("charactersJson", nullptr)).ok);
    // The one accepted call raises the count to exactly 1, which also proves that the zero above
    // came from a working counter.
    EXPECT_EQ(runs.load(), 1);
}

TEST(Dispatch, BodyOutcomesReachThePageUnchanged) {
    CommandBodies b;
    // The error is itself JSON text. It must arrive as the same string, neither parsed nor
    // wrapped, with its null field and non-ASCII characters intact.
    b.bind(Command::login, [](DesktopApp&, const CommandArgs&) -> CommandResult {
        return std::unexpected(std::string(R"({"code":"rateLimited","detail":"尝试过于频繁，请稍后再试","retryAfterSeconds":null})"));
    });
    b.bind(Command::logout, [](DesktopApp&, const CommandArgs&) -> CommandResult { return OrderedJson(nullptr); });
    b.bind(Command::session_status, [](DesktopApp&, const CommandArgs&) -> CommandResult {
        OrderedJson s;
        s["authenticated"] = false;
        s["credits"] = nullptr;
        s["reason"] = "anonymous";
        return s;
    });
    RecordingApp app;
    Dispatcher d(app, std::move(b));
    EXPECT_EQ(call(d, "login", {{"email", "a"}, {"password", "b"}}).error,
              R"({"code":"rateLimited","detail":"尝试过于频繁，请稍后再试","retryAfterSeconds":null})");
    // The envelope repeats the id it is given, which lets the page match a reply to its call. A
    // null result still has its value key.
    EXPECT_EQ(reply_envelope(3, call(d, "logout", Json::object())), R"({"id":3,"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(4, call(d, "session_status", Json::object())),
              R"({"id":4,"ok":true,"value":{"authenticated":false,"credits":null,"reason":"anonymous"}})");
    // The name is in the command table but no body was bound, which gives a different error from
    // the "not found" of an unknown name.
    EXPECT_EQ(reply_envelope(5, call(d, "estimate_credits", {{"videoPath", "x"}})),
              R"({"id":5,"ok":false,"error":"estimate_credits is not available yet"})");
}

TEST(Dispatch, TwoWorkerCallsRunTogetherAndEachGetsItsOwnReply) {
    // Neither body can finish until both have started. If the dispatcher ran the calls one after
    // the other, the first would wait for ever and the test would hang instead of failing.
    std::latch both(2);
    CommandBodies b;
    b.bind(Command::estimate_credits, [&both](DesktopApp&, const CommandArgs& a) -> CommandResult {
        both.arrive_and_wait();  // returns only when the other call is running too
        return OrderedJson(*a.video_path);
    });
    RecordingApp app;
    Dispatcher d(app, std::move(b));
    std::promise<CommandReply> p1, p2;
    // call() cannot be used here, since it waits for the reply before the second command could be
    // sent. invoke itself must also return while the body is still blocked.
    d.invoke("estimate_credits", {{"videoPath", "one"}}, [&](CommandReply r) { p1.set_value(std::move(r)); });
    d.invoke("estimate_credits", {{"videoPath", "two"}}, [&](CommandReply r) { p2.set_value(std::move(r)); });
    // Each promise must hold the path of its own call; replies handed to the wrong callback would
    // swap "one" and "two".
    EXPECT_EQ(p1.get_future().get().value, "one");
    EXPECT_EQ(p2.get_future().get().value, "two");
}

TEST(SmallCommands, AnswersOfThisBuild) {
    testsupport::TempDir tmp;
    // This path exists but is a file, so it must be refused with the same message as a missing
    // folder.
    testsupport::write_file(tmp / "file.txt", "x");
    RecordingApp app;
    DesktopSettings settings = default_desktop_settings();
    // Set before the bodies are built from the settings. The error shown when the browser cannot
    // be opened gives this address without its scheme and closing slash.
    settings.download_page_url = "https://www.example.invalid/download/";
    Dispatcher d(app, builtin_command_bodies(settings));
    using enum FolderOpening;
    struct Case {
        const char* name;
        Json args;
        // Decides only the result of opening a web page; opening a folder follows the separate
        // field below.
        bool opener_works;
        const char* envelope;
        // Last and with a default, so that only the rows about a failing folder opener need to
        // name it.
        FolderOpening folder = opened;
    } cases[] = {
        {"app_update_readiness", Json::object(), true, R"({"id":1,"ok":true,"value":"not-supported"})"},
        {"start_app_update", Json::object(), true, R"({"id":1,"ok":false,"error":"not-supported"})"},
        {"install_app_update", Json::object(), true, R"({"id":1,"ok":false,"error":"failed"})"},
        {"cancel_app_update", Json::object(), true, R"({"id":1,"ok":true,"value":null})"},
        {"open_result_folder", {{"path", (tmp / "file.txt").string()}}, true, R"({"id":1,"ok":false,"error":"结果文件夹不存在"})"},
        {"open_result_folder", {{"path", (tmp / "missing").string()}}, true, R"({"id":1,"ok":false,"error":"结果文件夹不存在"})"},
        {"open_result_folder", {{"path", ""}}, true, R"({"id":1,"ok":false,"error":"结果文件夹不存在"})"},
        {"open_result_folder", {{"path", tmp.path().string()}}, true, R"({"id":1,"ok":true,"value":null})"},
        {"open_result_folder", {{"path", tmp.path().string()}}, true, R"({"id":1,"ok":false,"error":"无法打开结果文件夹"})", failed},
        // The folder is there but nothing can open folders: the page shows its path instead.
        {"open_result_folder", {{"path", tmp.path().string()}}, true, R"({"id":1,"ok":false,"error":"NO_FOLDER_OPENER"})", no_opener},
        {"open_result_folder", {{"path", (tmp / "missing").string()}}, true, R"({"id":1,"ok":false,"error":"结果文件夹不存在"})", no_opener},
        {"open_download_page", Json::object(), true, R"({"id":1,"ok":true,"value":null})"},
        {"open_download_page", Json::object(), false,
         R"({"id":1,"ok":false,"error":"无法打开浏览器，请手动访问 www.example.invalid/download"})"},
        {"list_user_tasks", Json::object(), true, R"({"id":1,"ok":false,"error":"list_user_tasks is not available yet"})"},
    };
    for (const Case& c : cases) {
        // The bodies hold on to the same app, so its answers are set anew for each row; otherwise
        // a failure from one row would carry over to the next.
        app.open_result = c.opener_works;
        app.folder_result = c.folder;
        EXPECT_EQ(reply_envelope(1, call(d, c.name, c.args)), c.envelope) << c.name;
    }
    // Three folder entries come from the rows with an existing folder: opened, failed and no
    // opener. The four rows with a file, a missing or an empty path add nothing, as the path is
    // tested before the opener is asked. Both download rows are recorded, the failing one too.
    EXPECT_EQ(app.opened, (std::vector<std::string>{tmp.path().string(), tmp.path().string(), tmp.path().string(),
                                                    "https://www.example.invalid/download/",
                                                    "https://www.example.invalid/download/"}));
}

TEST(FrameworkCommands, OnlyTheFiveThePageUsesAreAllowed) {
    // Allowing goes by the full name, not by the plugin: plugin:dialog|open passes here while
    // plugin:dialog|save is refused below.
    for (const char* ok : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                           "plugin:notification|is_permission_granted", "plugin:notification|notify"})
        EXPECT_TRUE(framework_command_allowed(ok)) << ok;
    // login is a command of the program itself and goes through the dispatcher, so this list must
    // not accept it either.
    for (const char* no : {"plugin:dialog|save", "plugin:opener|open_url", "plugin:event|emit", "plugin:dialog|message",
                           "plugin:notification|request_permission", "login"})
        EXPECT_FALSE(framework_command_allowed(no)) << no;
}

}  // namespace
}  // namespace velmora::desktop
