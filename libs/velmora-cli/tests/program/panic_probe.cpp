// Test helper: installs the process command's crash hook for the folder in argv[1], then fails
// as argv[2] says: "thread" (an exception escapes a thread), "terminate", "twice" (two reports
// and then an uncaught exception: only the first is written) or "none" (returns normally).
#include <cstring>
#include <stdexcept>
#include <thread>

#include "velmora/cli/program/panic_hook.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    velmora::cli::PanicHook hook(argv[1]);
    if (std::strcmp(argv[2], "thread") == 0) {
        std::thread([] { throw std::runtime_error("batch worker lost its shots"); }).join();
    } else if (std::strcmp(argv[2], "terminate") == 0) {
        std::terminate();
    } else if (std::strcmp(argv[2], "twice") == 0) {
        hook.record("first report");
        hook.record("second report");
        throw std::logic_error("after the reports");
    }
    return 0;
}
