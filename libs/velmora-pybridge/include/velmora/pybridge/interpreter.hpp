#pragma once
// Choosing the Python interpreter of a worker run: VELMORA_PYTHON_BIN, the runtime interpreter
// under the engine root (with its environment additions), uv, python3, python.
#include <string>
#include <utility>
#include <vector>

#include "velmora/pybridge/manifest.hpp"

namespace velmora::pybridge {

struct PythonCommand {
    std::string program;
    std::vector<std::string> args;  // up to and including the script
    std::vector<std::pair<std::string, std::string>> env;  // set on the worker only
    std::string label;  // names the choice in start-failure messages
};

// <root>/runtime/python/python3: the interpreter shipped with the engine.
fs::path runtime_python_path(const ProjectLayout& layout);

// "Python runtime unavailable for retained Python worker: {reason}. ... Worker entrypoint: {script}"
std::string runtime_unavailable_message(std::string_view reason, const fs::path& script);

// Chosen afresh on every run; fails only when VELMORA_PYTHON_BIN is blank or nothing is found.
Result<PythonCommand> resolve_python(const ProjectLayout& layout, const fs::path& script);

}  // namespace velmora::pybridge
