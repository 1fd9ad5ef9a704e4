#pragma once
// Test fixtures: a temporary engine root with a manifest and worker scripts, variables set for
// one scope, and a capture of the engine's own stdout or stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "velmora/core/env.hpp"
#include "velmora/pybridge/manifest.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace pybridge_test {

namespace fs = std::filesystem;
using velmora::config::ProjectLayout;

using velmora::testsupport::read_file;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TempDir;
using velmora::testsupport::write_file;

// An engine root (no checkout marker) with its Python root and data folder beside it.
struct EngineRoot {
    TempDir dir;
    ProjectLayout layout;
    ScopedEnv data_dir;
    EngineRoot()
        : layout{dir / "engine", dir / "engine" / "runtime" / "python-root", dir / "engine"},
          data_dir("VELMORA_DATA_DIR", (dir / "data").string()) {
        fs::create_directories(layout.python_root);
    }
    fs::path manifest() const { return layout.root / "python" / "worker_manifest.json"; }
    fs::path runs_dir() const { return dir / "data" / ".pybridge-runs"; }
    void write_manifest(const std::string& json) const { write_file(manifest(), json); }
    // One manifest entry per (command, script under the Python root).
    void write_workers(const std::vector<std::pair<std::string, std::string>>& workers) const {
        std::string json = "{\"workers\": [";
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (i) json += ",";
            json += "{\"command\": \"" + workers[i].first + "\", \"worker\": \"w_" + workers[i].first +
                    "\", \"version\": \"0.1\", \"entrypoint\": \"" + workers[i].second + "\"}";
        }
        write_manifest(json + "]}");
    }
    void write_script(const std::string& name, const std::string& body) const {
        write_file(layout.python_root / name, body);
    }
};

// Sends one of the engine's own descriptors (1 or 2) to a file until finish().
class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        char tmpl[] = "/tmp/velmora-capture-XXXXXX";
        file_fd_ = ::mkstemp(tmpl);
        path_ = tmpl;
        saved_ = ::dup(fd_);
        ::dup2(file_fd_, fd_);
    }
    ~CaptureFd() { finish(); }
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            ::dup2(saved_, fd_);
            ::close(saved_);
            ::close(file_fd_);
            saved_ = -1;
            text_ = read_file(path_);
            fs::remove(path_);
        }
        return text_;
    }

private:
    int fd_, saved_ = -1, file_fd_ = -1;
    fs::path path_;
    std::string text_;
};

}  // namespace pybridge_test
