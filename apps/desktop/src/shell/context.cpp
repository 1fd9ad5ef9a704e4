/*
 * Builds the settings, start address and asset table reference that the window needs, on a thread
 * with an 8 MiB stack. build_context_on_big_stack starts the thread, build_context runs
 * generate_context there and stores the outcome in a ContextJob, and the starter reads it after
 * the join. Failing to start the thread or to build the context ends the process with code 101, so
 * a result that is returned holds a context.
 */
#include <pthread.h>

#include <cstdio>
#include <exception>

#include "shell.hpp"
#include "velmora/core/env.hpp"

namespace velmora::desktop::shell {

std::expected<BuiltinContext, std::string> generate_context(const AssetTable& assets) {
    BuiltinContext c;
    c.settings = default_desktop_settings();
    c.assets = &assets;
#if VELMORA_DESKTOP_DEV_SERVER
    c.start_uri = "http://127.0.0.1:1420/";
    c.page_origin = "http://127.0.0.1:1420/";
#else
    // Unpacks the page once as a check, so a missing or corrupt index stops the start here instead
    // of showing up in the open window.
    if (!lookup_asset(assets, "/index.html")) return std::unexpected(std::string("the built-in page has no /index.html"));
    // The page's root: the empty path serves index.html and the router sees "/".
    c.start_uri = "app://app/";
    c.page_origin = "app://app/";
#endif
    // Only a development build lets a WebDriver session drive the window.
    c.automation = c.settings.dev_build && core::env_raw("VELMORA_DESKTOP_AUTOMATION") == std::optional<std::string>("1");
    return c;
}

namespace {

// Used by both threads without a lock: the starter reads it only after pthread_join. result begins
// as an error, which stands if the build throws something other than a std::exception.
struct ContextJob {
    const AssetTable* assets;
    std::expected<BuiltinContext, std::string> result = std::unexpected(std::string("not built"));
    bool finished = false;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = generate_context(*job->assets);
        job->finished = true;
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

std::expected<BuiltinContext, std::string> build_context_on_big_stack(const AssetTable& assets) {
    ContextJob job{&assets};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                   pthread_create(&thread, &attr, &build_context, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.finished || !job.result) {
        std::fprintf(stderr, "creating the built-in context failed: %s\n",
                     job.result ? "the building thread ended abnormally" : job.result.error().c_str());
        std::exit(101);
    }
    return std::move(job.result);
}

}  // namespace velmora::desktop::shell
