#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "shell.hpp"
#include "velmora/core/json.hpp"
#include "velmora/desktop/lib/dispatch.hpp"

namespace velmora::desktop::shell {

namespace {

using core::Json;
using core::OrderedJson;

// The script world shared by kShim and the message handler; both must be registered under this
// name or the shim finds no handler. Page scripts run in another world with separate JavaScript
// globals, so they reach the shim through DOM events only.
constexpr const char* kWorld = "velmora";

// Event details are JSON strings in both directions, so no objects have to cross between script
// worlds. Absent args become {}. If postMessage itself rejects, the shim builds the error envelope
// with the same id, so the page still gets a reply for that call.
constexpr const char* kShim = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler) return;
  window.addEventListener('velmora:invoke', (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (!call || typeof call !== 'object') return;
    const id = call.id;
    const message = JSON.stringify({ id, cmd: String(call.cmd), args: call.args === undefined ? {} : call.args });
    Promise.resolve(handler.postMessage(message))
      .catch((error) => JSON.stringify({ id, ok: false, error: String(error && error.message || error) }))
      .then((reply) => window.dispatchEvent(new CustomEvent('velmora:reply', { detail: reply })));
  });
})();
)JS";

// The window icon: 32 x 32 RGBA, drawn from this table at start (a "V" on the product colour).
std::array<guint8, 32 * 32 * 4> icon_pixels() {
    std::array<guint8, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Four bytes per pixel and 32 pixels per row: x = 3, y = 2 starts at byte (2 * 32 + 3)
            // * 4 = 268.
            guint8* p = &px[(y * 32 + x) * 4];
            bool border = x < 2 || y < 2 || x > 29 || y > 29;
            // The centres of the two strokes move inwards as y grows. At y = 5 they are at 7 and
            // 24, at y = 27 they have met at 16 and 15; each stroke covers 2 pixels to either side
            // of its centre.
            int left = 6 + y * 10 / 26, right = 25 - y * 10 / 26;
            bool v = y >= 5 && y <= 27 && (std::abs(x - left) <= 2 || std::abs(x - right) <= 2);
            // The outer 2 pixels on each side get alpha 0, which leaves a transparent edge around
            // the square.
            p[0] = v ? 255 : 37, p[1] = v ? 255 : 99, p[2] = v ? 255 : 235, p[3] = border ? 0 : 255;
        }
    return px;
}

// True only for the thread that owns the default main context, which is the one running the GTK
// loop.
bool on_window_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the window thread; from another thread it waits for the answer.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_window_thread()) return fn();
    struct Job {
        F fn;
        std::promise<R> done;
    };
    auto* job = new Job{std::move(fn), {}};
    // Taken before the job is handed over: the callback deletes the job, possibly before
    // g_main_context_invoke returns.
    auto fut = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            // fn must return a value, since set_value needs one, and must not throw, since the
            // exception would pass through GLib's C frames. The promise is fulfilled before the
            // job is deleted, and the waiting thread holds only the future.
            j->done.set_value(j->fn());
            delete j;
            return G_SOURCE_REMOVE;
        },
        job);
    return fut.get();
}

// Queues `fn` on the window thread without waiting.
void post_main(std::function<void()> fn) {
    // GLib calls fn inside this very call when the caller is already the window thread, and queues
    // it otherwise. Callers must therefore expect it to run before post_main returns. The destroy
    // callback frees the job in both cases.
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool launch_uri(const std::string& uri) {
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

// A folder in the default folder program. GIO answers "not supported" when no program is
// registered for folders (no file manager installed), which the page words apart.
FolderOpening launch_folder(const std::filesystem::path& folder) {
    // The URI form needs an absolute path; a relative one yields null here and is reported as
    // failed. The string is ours to free.
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return FolderOpening::failed;
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    FolderOpening result = ok ? FolderOpening::opened : FolderOpening::failed;
    if (!ok && error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) result = FolderOpening::no_opener;
    if (error) g_error_free(error);
    return result;
}

// One page subscription, stored under the id that listen returned. handler is the page's own
// callback number, sent back unchanged with each matching event.
struct Listener {
    std::string event;
    std::int64_t handler = 0;
};

// The application as the commands see it, plus the window and its page. Only the three DesktopApp
// overrides are written for calls from other threads, and they hop to the window thread.
// Listeners, generation and widget pointers are touched on that thread alone, which is why none of
// them has a lock. Callbacks hold a plain this, so the object must stay alive as long as workers
// or signals can run.
class Shell final : public DesktopApp {
public:
    Shell(const BuiltinContext& ctx, CommandBodies bodies, ShellHooks hooks)
        : ctx_(ctx), hooks_(std::move(hooks)), dispatcher_(*this, std::move(bodies)) {}

    int run(const char* argv0);

    // DesktopApp
    FolderOpening open_folder(const std::filesystem::path& folder) override {
        // Capturing by reference works because on_main does not return until the lambda has run.
        return on_main([&] { return launch_folder(folder); });
    }
    bool open_web_page(const std::string& url) override {
        return on_main([&] { return launch_uri(url); });
    }
    void emit_event(std::string_view event, const OrderedJson& payload) override {
        // The event name is copied and the payload turned into text before posting, because the
        // caller's references may be gone by the time the window thread gets there.
        post_main([this, event = std::string(event), text = core::to_json_compact(payload)] { deliver_event(event, text); });
    }

private:
    static void on_activate(GtkApplication* app, gpointer self) { static_cast<Shell*>(self)->create_window(app); }
    void create_window(GtkApplication* app);
    WebKitWebContext* create_web_context();
    void serve(WebKitURISchemeRequest* request);
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void finish(std::uint64_t generation, WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope);
    void handle_framework(const std::string& cmd, const Json& id, const Json& args,
                          std::function<void(CommandReply)> done);
    void open_dialog(const Json& options, std::function<void(CommandReply)> done);
    void notify(const Json& options);
    void deliver_event(const std::string& event, const std::string& payload_json);
    void call_page_callback(std::int64_t handler, const OrderedJson& payload);
    bool page_is_ours() const;

    // Held by reference, so the context passed to run_window must outlive the Shell.
    const BuiltinContext& ctx_;
    ShellHooks hooks_;
    Dispatcher dispatcher_;
    GtkApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool view_handed_to_automation_ = false;
    std::uint64_t generation_ = 0;  // a new document drops listeners and pending replies
    std::map<std::uint32_t, Listener> listeners_;
    // Counts on across page loads, so an id kept by an earlier document does not name a listener
    // of the next one.
    std::uint32_t next_listener_ = 1;
    std::uint64_t next_notification_ = 1;
};

// False once the window is destroyed, as view_ is null then. page_origin ends in a slash, so a
// host that merely begins with the same letters does not pass the prefix test.
bool Shell::page_is_ours() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).starts_with(ctx_.page_origin);
}

WebKitWebContext* Shell::create_web_context() {
    // Ephemeral: the page keeps nothing on disk between runs.
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    // Must be set before the first web process starts, so it comes ahead of the view's creation.
    webkit_web_context_set_sandbox_enabled(web, TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Vite's module script carries `crossorigin`: the scheme must be secure and CORS-enabled.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_web_context_register_uri_scheme(
        web, "app", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve(r); }, this, nullptr);
    if (ctx_.automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, kProductName);
                             webkit_application_info_set_version(info, 0, 4, 26);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                                  auto* shell = static_cast<Shell*>(s);
                                                  // There is one view to give away. The first session
                                                  // gets it, and since the flag is not reset, later
                                                  // requests get null.
                                                  if (!shell->view_ || shell->view_handed_to_automation_) return nullptr;
                                                  shell->view_handed_to_automation_ = true;
                                                  return shell->view_;
                                              }),
                                              self);
                         }),
                         this);
    }
    return web;
}

void Shell::serve(WebKitURISchemeRequest* request) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (!uri || g_strcmp0(g_uri_get_host(uri), "app") != 0) {
        if (uri) g_uri_unref(uri);
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown application host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Only the path is looked up, so a query or fragment has no effect on the asset chosen. The
    // path string belongs to uri, which is why uri is released only after this call.
    AssetResponse r = serve_asset(*ctx_.assets, g_uri_get_path(uri), ctx_.settings.page_policy);
    g_uri_unref(uri);
    gsize size = r.body.size();
    // g_bytes_new copies the body, so WebKit can go on reading the stream after r has gone out of
    // scope.
    GBytes* bytes = g_bytes_new(r.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    // serve_asset sets a policy only for HTML assets, so scripts, images and fonts go out without
    // this header.
    if (!r.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r.policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops the references created here; WebKit keeps its own for as long as it reads the
    // response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean Shell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // FALSE leaves the choice to WebKit's default. This must come before the cast below, because a
    // response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only navigation within the window may load our origin. A request for a new window falls
    // through and is ignored, even for one of our own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(ctx_.page_origin)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A link the user clicked to the web (the account page's paper links) opens in the browser.
    if (uri.starts_with("https://") && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action))
        launch_uri(uri);
    // Everything else stays out, dropped files included (WebKit navigates to them by default).
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Receives one call from the shim, on the window thread. The references taken on reply and js are
// released in finish, so each path has to end in one call of done; without it both would leak and
// the page would wait on. TRUE tells WebKit that the reply is handled here, now or later.
gboolean Shell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto call = raw ? core::parse_json(raw) : std::unexpected(core::JsonParseError{"not a string"});
    g_free(raw);
    // Read before the call is checked, so even a malformed one is answered under its own id;
    // without an id the reply carries null.
    Json id = call && call->is_object() && call->contains("id") ? (*call)["id"] : Json(nullptr);
    std::uint64_t generation = generation_;
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // May run on a worker. It builds the envelope there and touches the WebKit objects only inside
    // the posted lambda.
    auto done = [this, generation, reply, js, id](CommandReply r) {
        std::string envelope = reply_envelope(id, r);
        post_main([this, generation, reply, js, envelope] { finish(generation, reply, js, envelope); });
    };
    // A missing cmd is covered too: operator[] on a non-const object adds a null entry, which is
    // not a string.
    if (!call || !call->is_object() || !(*call)["cmd"].is_string()) {
        done(CommandReply{false, {}, "malformed call"});
        return TRUE;
    }
    std::string cmd = (*call)["cmd"].get<std::string>();
    Json args = call->contains("args") ? (*call)["args"] : Json::object();
    // Judged by the view's address at the time of each call, not once at load.
    if (!page_is_ours()) {
        done(CommandReply{false, {}, fmt::format("Command {} not allowed", cmd)});
    } else if (cmd.starts_with("plugin:")) {
        // Names with this prefix never reach the command table; handle_framework checks them
        // against its own list.
        handle_framework(cmd, id, args, std::move(done));
    } else {
        dispatcher_.invoke(cmd, args, std::move(done));
    }
    return TRUE;
}

void Shell::finish(std::uint64_t generation, WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope) {
    // A reply whose document is gone has no one to read it.
    if (generation == generation_) {
        JSCValue* v = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
}

void Shell::handle_framework(const std::string& cmd, const Json&, const Json& args, std::function<void(CommandReply)> done) {
    // Checked first, so a name not on the list is refused before its arguments are looked at.
    if (!framework_command_allowed(cmd)) return done(CommandReply{false, {}, fmt::format("Command {} not allowed", cmd)});
    auto text = [&](const char* key) -> std::optional<std::string> {
        // args is const, and reading a missing key from a const object is undefined, so contains
        // has to come before each access.
        if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
        return args[key].get<std::string>();
    };
    auto invalid = [&](const char* key) {
        done(CommandReply{false, {}, fmt::format("invalid args `{}` for command `{}`", key, cmd)});
    };
    if (cmd == "plugin:event|listen") {
        auto event = text("event");
        if (!event) return invalid("event");
        // text("event") has succeeded by now, which shows that args is an object.
        if (!args.contains("handler") || !args["handler"].is_number_integer()) return invalid("handler");
        // Each listen gets its own id, even for the same event and handler, and the page passes it
        // back as eventId to unlisten.
        std::uint32_t id = next_listener_++;
        listeners_[id] = Listener{*event, args["handler"].get<std::int64_t>()};
        return done(CommandReply{true, OrderedJson(id), {}});
    }
    if (cmd == "plugin:event|unlisten") {
        if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) return invalid("eventId");
        // An id that is not registered erases nothing and still answers with success.
        listeners_.erase(args["eventId"].get<std::uint32_t>());
        return done(CommandReply{true, OrderedJson(nullptr), {}});
    }
    if (cmd == "plugin:notification|is_permission_granted") return done(CommandReply{true, OrderedJson(true), {}});
    if (cmd == "plugin:notification|notify") {
        notify(args.is_object() && args.contains("options") ? args["options"] : Json::object());
        return done(CommandReply{true, OrderedJson(nullptr), {}});
    }
    // Of the allowed names, only plugin:dialog|open is left at this point. A name added to the
    // list without a branch above would open the file dialog.
    open_dialog(args.is_object() && args.contains("options") ? args["options"] : Json::object(), std::move(done));
}

// GTK patterns match case-sensitively; the page's extensions match in any letter case.
std::string any_case_pattern(const std::string& ext) {
    // "mp4" becomes "*.[mM][pP]4". Pattern characters in the extension are bracketed so that they
    // match themselves, and bytes outside ASCII pass through unchanged.
    std::string p = "*.";
    for (unsigned char c : ext) {
        if (g_ascii_isalpha(c)) p += fmt::format("[{}{}]", char(g_ascii_tolower(c)), char(g_ascii_toupper(c)));
        else if (c == '*' || c == '?' || c == '[' || c == ']') p += fmt::format("[{}]", char(c));
        else p += char(c);
    }
    return p;
}

// Returns as soon as the dialog is shown; done is called later from the response handler, so the
// window thread keeps running its loop. An option that is absent or of the wrong type counts as
// not set.
void Shell::open_dialog(const Json& options, std::function<void(CommandReply)> done) {
    auto flag = [&](const char* key) { return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
    bool directory = flag("directory"), multiple = flag("multiple");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "选择文件", GTK_WINDOW(window_), directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
        for (const Json& f : options["filters"]) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
            if (f.contains("extensions") && f["extensions"].is_array())
                for (const Json& e : f["extensions"])
                    if (e.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(e.get<std::string>()).c_str());
            // The chooser takes over the new filter's floating reference, so there is nothing to
            // release here.
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    struct Pending {
        std::function<void(CommandReply)> done;
        bool multiple;
    };
    // The signal handler is a plain C callback and cannot capture, so done travels as a heap
    // object. The unique_ptr in the handler takes ownership and frees it on leaving.
    auto* pending = new Pending{std::move(done), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                         // Stays null when the user cancels, which is still a successful reply. An
                         // accepted dialog gives an array of paths if multiple was asked for, else
                         // the first path as a string.
                         OrderedJson value = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             OrderedJson list = OrderedJson::array();
                             for (GSList* it = files; it; it = it->next) {
                                 list.push_back(static_cast<const char*>(it->data));
                                 // The list and each file name in it belong to the caller;
                                 // push_back has already copied the text.
                                 g_free(it->data);
                             }
                             g_slist_free(files);
                             if (p->multiple) value = list;
                             else if (!list.empty()) value = list[0];
                         }
                         p->done(CommandReply{true, value, {}});
                         // GtkFileChooserNative is not a widget owned by a parent, so the
                         // reference from its creation has to be dropped here.
                         g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Shell::notify(const Json& options) {
    auto field = [&](const char* key) {
        return options.is_object() && options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : std::string();
    };
    GNotification* n = g_notification_new(field("title").c_str());
    std::string body = field("body");
    if (!body.empty()) g_notification_set_body(n, body.c_str());
    // A fresh id for each one, because sending a notification under an id already in use replaces
    // the earlier one.
    std::string id = fmt::format("velmora-notification-{}", next_notification_++);
    g_application_send_notification(G_APPLICATION(app_), id.c_str(), n);
    g_object_unref(n);
}

void Shell::deliver_event(const std::string& event, const std::string& payload_json) {
    auto payload = core::parse_json_ordered(payload_json);
    if (!payload) return;
    // Listeners are called in the order they were registered, as ids grow. The page runs its
    // callbacks asynchronously in its own process, so it cannot change the map during this loop.
    for (const auto& [id, listener] : listeners_) {
        if (listener.event != event) continue;
        OrderedJson message;
        message["event"] = event;
        message["id"] = id;
        message["payload"] = *payload;
        call_page_callback(listener.handler, message);
    }
}

void Shell::call_page_callback(std::int64_t handler, const OrderedJson& payload) {
    // Events can still arrive after the window is destroyed; they are dropped here.
    if (!view_) return;
    OrderedJson detail;
    detail["callback"] = handler;
    detail["payload"] = payload;
    std::string text = core::to_json_compact(detail);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The dictionary key becomes the variable that the script reads as detail. With no world
    // named, the script runs in the page's own world, where its listeners are, not in the shim's.
    g_variant_dict_insert(&dict, "detail", "s", text.c_str());
    // The text travels as an argument: nothing of it is spliced into the script.
    webkit_web_view_call_async_javascript_function(
        view_, "window.dispatchEvent(new CustomEvent('velmora:callback', { detail }));", -1, g_variant_dict_end(&dict),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Builds the view, then the window around it, then loads the page. The shim, the message handler
// and the signals are all in place before the load starts, so the first document already has the
// transport. The setup hook comes last because it may emit events and needs the view.
void Shell::create_window(GtkApplication* app) {
    WebKitWebContext* web = create_web_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const gchar* allow[] = {"app://app/*", nullptr};
    const gchar* dev_allow[] = {"http://127.0.0.1:1420/*", nullptr};
    // Injected into the top frame only and at document start, so the transport is listening before
    // page scripts run and embedded frames do not get it. The address pattern follows page_origin.
    WebKitUserScript* shim = webkit_user_script_new_for_world(
        kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
        ctx_.page_origin.starts_with("app:") ? allow : dev_allow, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    // The name has to match both messageHandlers.velmora in kShim and the detail of the signal
    // connected below.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmora", kWorld);
    g_signal_connect(content, "script-message-with-reply-received::velmora",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) {
                         return static_cast<Shell*>(self)->on_message(v, r);
                     }),
                     this);

    // The web context and content manager can be given only at construction, hence g_object_new
    // with properties. The view keeps its own references to both.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "is-controlled-by-automation", ctx_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                         return static_cast<Shell*>(self)->decide_policy(d, t);
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         // Committed is the moment the new document replaces the old one. Raising
                         // the generation makes finish drop replies still on their way to the old
                         // document, and its callback numbers mean nothing to the new one.
                         if (e == WEBKIT_LOAD_COMMITTED) {
                             ++shell->generation_;
                             shell->listeners_.clear();
                         }
                     }),
                     this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         // Notifications for our own page are the single permission granted;
                         // camera, location and other requests are denied without asking the user.
                         if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(r) && shell->page_is_ours())
                             webkit_permission_request_allow(r);
                         else
                             webkit_permission_request_deny(r);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // no second window
                     }),
                     nullptr);
    // WebDriver's "close" (and window.close()) ends the window.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         if (shell->window_) gtk_widget_destroy(shell->window_);
                     }),
                     this);

    window_ = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window_), kProductName);
    gtk_window_set_default_size(GTK_WINDOW(window_), 960, 680);
    // This is the view's minimum size, so the window can shrink from 960 x 680 down to about 620 x
    // 560 but no further.
    gtk_widget_set_size_request(GTK_WIDGET(view_), 620, 560);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    // gdk_pixbuf_new_from_data does not copy, so the pixels must outlive the icon; static keeps
    // them for the whole run.
    static const auto pixels = icon_pixels();
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         // Clearing both pointers lets later events, dialogs and calls see that
                         // the widgets are gone instead of using freed ones.
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                     }),
                     this);
    webkit_web_view_load_uri(view_, ctx_.start_uri.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    g_object_unref(web);
    if (hooks_.setup) hooks_.setup(*this);
}

int Shell::run(const char* argv0) {
    // GTK and GApplication see only the program name: GTK would take --display… for itself and
    // GApplication refuses file arguments it does not handle.
    int argc = 1;
    char* args[] = {const_cast<char*>(argv0), nullptr};
    // GTK may change the argv pointer it is given, so it gets its own, while args is passed on to
    // g_application_run.
    char** argv = args;
    // Unlike gtk_init, this returns on failure, which lets the program print its own message and
    // use code 101.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "failed to run Velmora desktop: cannot open the display\n");
        return 101;
    }
    // No single instance: a second start opens its own window.
    app_ = gtk_application_new(ctx_.settings.app_identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(&Shell::on_activate), this);
    // Blocks for the life of the window. It emits activate, which builds the window, and returns
    // after the last window has closed.
    int status = g_application_run(G_APPLICATION(app_), 1, args);
    if (status != 0) {
        std::fprintf(stderr, "failed to run Velmora desktop: the application ended with status %d\n", status);
        return 101;
    }
    return 0;
}

}  // namespace

int run_window(const char* argv0, const BuiltinContext& context, CommandBodies bodies, ShellHooks hooks) {
    // hooks is copied rather than moved, because on_exit is still needed below. Deleting the Shell
    // would join the pool threads and could wait for a long command.
    auto* shell = new Shell(context, std::move(bodies), hooks);  // lives until the process ends
    int code = shell->run(argv0);
    // Runs only after a normal close; a failed start returns 101 and skips it.
    if (code == 0 && hooks.on_exit) hooks.on_exit();
    // Commands and task threads may still run: end now instead of joining them.
    std::fflush(nullptr);
    // _exit runs no destructors or exit handlers and does not flush stdio, so the fflush above has
    // to come first. Cleanup that must happen at exit belongs in on_exit.
    _exit(code);
}

}  // namespace velmora::desktop::shell
