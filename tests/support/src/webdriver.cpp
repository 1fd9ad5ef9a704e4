/*
 * Starts a WebDriver server as a child process on a loopback port and drives a browser through it
 * with JSON over HTTP. start() yields an object that owns the process; new_session() must succeed
 * before the other browser calls, since they build their paths from the session id it stores.
 * Those calls go through command(), which unwraps the value in a reply or turns a failure into a
 * text. Destruction ends the session first, then the process.
 */
#include "velmora/testsupport/webdriver.hpp"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "velmora/core/digest.hpp"

extern char** environ;

namespace velmora::testsupport {

namespace {

using core::Json;

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one. The
// socket is closed before returning so that the driver can bind the port itself; 0 means that a
// step failed.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Each character adds six bits to val, and bits says how far to shift val for the next whole byte;
// below zero that byte is still incomplete. For TWFu the values 19, 22, 5 and 46 yield bytes when
// bits is 4, 2 and 0: 77, 97 and 110, which spell Man.
std::string base64_decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
        auto pos = chars.find(c);
        // Padding signs and line breaks are not in the table; skipping them leaves the bit count
        // as it was.
        if (pos == std::string::npos) continue;
        val = (val << 6) + static_cast<int>(pos);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

}  // namespace

std::expected<WebDriver, std::string> WebDriver::start(const std::string& driver_program) {
    int port = free_loopback_port();
    if (port == 0) return std::unexpected(std::string("no free loopback port"));
    std::string port_arg = "--port=" + std::to_string(port);
    std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {const_cast<char*>(driver_program.c_str()), port_arg.data(), host_arg.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn does not search PATH, so driver_program has to be a path to the program. The
    // child inherits this process's environment.
    if (posix_spawn(&pid, driver_program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return std::unexpected("cannot start " + driver_program);
    // Owning the process from here on means that the time-out return below also stops and reaps
    // it, through the destructor.
    WebDriver driver(pid, port);
    for (int i = 0; i < 300; ++i) {  // up to 30 s on a loaded machine
        if (driver.command("GET", "/status")) return driver;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected(std::string("WebKitWebDriver did not answer"));
}

// The moved-from object must not stop the process that its successor now owns, so its pid becomes
// -1, which the destructor takes as nothing to do. start() relies on this when it returns its
// local driver.
WebDriver::WebDriver(WebDriver&& o) noexcept : pid_(o.pid_), port_(o.port_), session_(std::move(o.session_)) {
    o.pid_ = -1;
    o.session_.clear();
}

WebDriver::~WebDriver() {
    if (pid_ <= 0) return;
    // The session has to go while the driver can still answer. The waitpid below then collects the
    // child so that no zombie stays behind.
    if (!session_.empty()) (void)delete_session();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::expected<Json, std::string> WebDriver::command(const std::string& method, const std::string& path, const Json& body,
                                                    std::chrono::seconds wait) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(wait);
    // GET and DELETE go out without the body, and any other method is sent as POST. A null body
    // becomes an empty object, because WebDriver expects a JSON object in a POST.
    httplib::Result r = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
    if (!r) return std::unexpected("no reply from the driver: " + httplib::to_string(r.error()));
    auto reply = core::parse_json(r->body);
    if (!reply || !reply->is_object()) return std::unexpected("unreadable reply: " + r->body);
    // WebDriver puts results and errors alike under value; a reply without that member counts as
    // null.
    Json value = reply->contains("value") ? (*reply)["value"] : Json();
    if (r->status != 200) {
        std::string why = value.is_object() && value.contains("error") ? value["error"].get<std::string>() : "error";
        if (value.is_object() && value.contains("message") && value["message"].is_string())
            why += ": " + value["message"].get<std::string>();
        return std::unexpected(why);
    }
    return value;
}

std::expected<void, std::string> WebDriver::new_session(const std::string& binary, std::chrono::seconds wait) {
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
    auto v = command("POST", "/session", caps, wait);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object() || !v->contains("sessionId")) return std::unexpected("no session id: " + v->dump());
    // Set on success only; while it is empty, the destructor sends no session delete.
    session_ = (*v)["sessionId"].get<std::string>();
    return {};
}

std::expected<Json, std::string> WebDriver::execute(const std::string& script, const Json& args) {
    return command("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

// The script gets a callback as its last argument and the reply comes once it calls that, so the
// read timeout in command() has to cover the script's own waiting.
std::expected<Json, std::string> WebDriver::execute_async(const std::string& script, const Json& args) {
    return command("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

// A member missing from the reply counts as 0, and an error passes through unchanged.
static std::expected<WindowRect, std::string> to_rect(std::expected<Json, std::string> v) {
    if (!v) return std::unexpected(v.error());
    WindowRect r;
    r.x = (*v).value("x", 0), r.y = (*v).value("y", 0);
    r.width = (*v).value("width", 0), r.height = (*v).value("height", 0);
    return r;
}

std::expected<WindowRect, std::string> WebDriver::window_rect() { return to_rect(command("GET", "/session/" + session_ + "/window/rect")); }

// Sends no x or y, and returns the rectangle the driver reports, which may differ from the size
// asked for.
std::expected<WindowRect, std::string> WebDriver::set_window_size(int width, int height) {
    return to_rect(command("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}}));
}

std::expected<void, std::string> WebDriver::navigate(const std::string& url) {
    auto v = command("POST", "/session/" + session_ + "/url", {{"url", url}});
    if (!v) return std::unexpected(v.error());
    return {};
}

std::expected<std::string, std::string> WebDriver::current_url() {
    auto v = command("GET", "/session/" + session_ + "/url");
    if (!v) return std::unexpected(v.error());
    return v->is_string() ? v->get<std::string>() : v->dump();
}

std::expected<std::string, std::string> WebDriver::find_css(const std::string& selector) {
    auto v = command("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", selector}});
    if (!v) return std::unexpected(v.error());
    if (!v->is_object() || v->empty()) return std::unexpected("no element id");
    // An element reference is an object whose key is a fixed identifier, so the id is read from
    // the first member whatever its key.
    return v->begin().value().get<std::string>();
}

std::expected<void, std::string> WebDriver::click(const std::string& element) {
    auto v = command("POST", "/session/" + session_ + "/element/" + element + "/click", Json::object());
    if (!v) return std::unexpected(v.error());
    return {};
}

std::expected<void, std::string> WebDriver::close_window() {
    auto v = command("DELETE", "/session/" + session_ + "/window");
    if (!v) return std::unexpected(v.error());
    return {};
}

std::expected<std::string, std::string> WebDriver::screenshot_png() {
    auto v = command("GET", "/session/" + session_ + "/screenshot");
    if (!v) return std::unexpected(v.error());
    return base64_decode(v->get<std::string>());
}

std::expected<void, std::string> WebDriver::delete_session() {
    if (session_.empty()) return {};
    auto v = command("DELETE", "/session/" + session_);
    // Cleared even when the delete failed, so that the destructor does not send it again.
    session_.clear();
    if (!v) return std::unexpected(v.error());
    return {};
}

}  // namespace velmora::testsupport
