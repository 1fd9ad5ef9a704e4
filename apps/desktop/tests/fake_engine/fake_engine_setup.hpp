#pragma once
// Putting the fake engine where the desktop looks for its engine, and waiting on what it and its
// children leave behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "velmora/testsupport/files.hpp"

namespace velmora::desktop::testing {

inline bool eventually(const std::function<bool()>& done, int tries = 3000) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gone, or a zombie: a reparented child may stay one where nothing reaps it.
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The pid the fake engine's "pid" or "child" step writes; 0 when none comes within a minute.
inline pid_t wait_pid_file(const std::filesystem::path& file) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// `program` becomes a script running the fake engine on `scenario`, which gets these steps. Whatever
// stood at `program` (the real engine's link, say) is replaced, never written through.
inline void install_fake_engine(const std::filesystem::path& program, const std::filesystem::path& scenario,
                                const std::string& steps) {
    namespace fs = std::filesystem;
    testsupport::write_file(scenario, steps);
    fs::remove(program);
    testsupport::write_file(program, std::string("#!/bin/sh\nexec '") + VELMORA_FAKE_ENGINE_PATH + "' '" +
                                         scenario.string() + "' \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace velmora::desktop::testing
