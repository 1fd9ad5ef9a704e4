#pragma once
// A small W3C WebDriver client for the desktop's display tests: starts WebKitWebDriver on a
// loopback port, opens a session on a given browser program and sends the few commands the tests use.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>

#include "velmora/core/json.hpp"

namespace velmora::testsupport {

struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class WebDriver {
public:
    // Starts the driver (`driver_program --port=N`) and waits, bounded, until it answers.
    static std::expected<WebDriver, std::string> start(const std::string& driver_program);
    WebDriver(WebDriver&& other) noexcept;
    WebDriver& operator=(WebDriver&&) = delete;
    ~WebDriver();  // ends the session and the driver

    // A session whose browser is `binary` (launched by the driver with its own arguments), waited
    // for at most `wait`.
    std::expected<void, std::string> new_session(const std::string& binary,
                                                 std::chrono::seconds wait = std::chrono::seconds(120));
    bool has_session() const { return !session_.empty(); }

    // The script's return value (async: the value passed to the last argument, the callback).
    std::expected<core::Json, std::string> execute(const std::string& script, const core::Json& args = core::Json::array());
    std::expected<core::Json, std::string> execute_async(const std::string& script,
                                                         const core::Json& args = core::Json::array());
    std::expected<WindowRect, std::string> window_rect();
    std::expected<WindowRect, std::string> set_window_size(int width, int height);
    std::expected<void, std::string> navigate(const std::string& url);
    std::expected<std::string, std::string> current_url();
    std::expected<std::string, std::string> find_css(const std::string& selector);  // element id
    std::expected<void, std::string> click(const std::string& element);
    std::expected<void, std::string> close_window();
    std::expected<std::string, std::string> screenshot_png();  // decoded bytes
    std::expected<void, std::string> delete_session();

    // Raw command: the reply's "value", or the driver's error text.
    std::expected<core::Json, std::string> command(const std::string& method, const std::string& path,
                                                   const core::Json& body = nullptr,
                                                   std::chrono::seconds wait = std::chrono::seconds(120));

private:
    WebDriver(pid_t pid, int port) : pid_(pid), port_(port) {}
    pid_t pid_ = -1;
    int port_ = 0;
    std::string session_;
};

}  // namespace velmora::testsupport
