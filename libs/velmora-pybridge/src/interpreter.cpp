/*
 * Turns a worker script's path into a command: program, leading arguments, extra environment and a
 * label for messages. resolve_python returns the first candidate it finds and caches nothing, so a
 * changed environment or a newly added interpreter counts from the next call. An interpreter that
 * is found but can't run shows up only when the worker is started.
 */
#include "velmora/pybridge/interpreter.hpp"

#include <fmt/format.h>

#include "velmora/core/env.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::pybridge {

fs::path runtime_python_path(const ProjectLayout& layout) { return layout.root / "runtime" / "python" / "python3"; }

std::string runtime_unavailable_message(std::string_view reason, const fs::path& script) {
    return fmt::format(
        "Python runtime unavailable for retained Python worker: {}. Install Python 3 or uv, or set "
        "VELMORA_PYTHON_BIN to a valid Python interpreter. Worker entrypoint: {}",
        reason, core::utf8_lossy(script.native()));
}

namespace {

bool blank_or_unset(const std::string& name) {
    const auto raw = core::env_raw(name);
    return !raw || core::is_blank(core::utf8_lossy(*raw));
}

// What the shipped interpreter needs that a system one finds by itself: the transcription
// defaults, and the engine's bin folder (ffmpeg, ffprobe) first on PATH.
std::vector<std::pair<std::string, std::string>> runtime_env_additions(const ProjectLayout& layout) {
    std::vector<std::pair<std::string, std::string>> env;
    // A blank value counts as unset and gets the default; any other value stays the user's.
    if (blank_or_unset("PELLIX_TRANSCRIBE")) env.emplace_back("PELLIX_TRANSCRIBE", "openai");
    if (blank_or_unset("PELLIX_OPENAI_TRANSCRIBE_FALLBACK")) env.emplace_back("PELLIX_OPENAI_TRANSCRIBE_FALLBACK", "0");
    std::error_code ec;
    const auto bin = layout.root / "bin";
    if (fs::is_directory(bin, ec)) {
        const auto path = core::env_raw("PATH");
        // With an empty PATH the folder stands alone: a trailing ":" would add an empty entry,
        // which means the current folder.
        env.emplace_back("PATH", path && !path->empty() ? bin.string() + ":" + *path : bin.string());
    }
    return env;
}

}  // namespace

Result<PythonCommand> resolve_python(const ProjectLayout& layout, const fs::path& script) {
    if (auto bin = core::env_raw("VELMORA_PYTHON_BIN")) {
        // A blank override is an error and doesn't fall through to the other choices. Any other
        // value is used untrimmed and unchecked, so a wrong path fails at the start, under this
        // label.
        if (core::is_blank(core::utf8_lossy(*bin)))
            return core::fail_message(runtime_unavailable_message("VELMORA_PYTHON_BIN is set but empty", script));
        return PythonCommand{*bin, {script.string()}, {}, "VELMORA_PYTHON_BIN=" + core::utf8_lossy(*bin)};
    }
    std::error_code ec;
    const auto runtime = runtime_python_path(layout);
    if (fs::is_regular_file(runtime, ec))
        return PythonCommand{runtime.string(), {script.string()}, runtime_env_additions(layout),
                             core::utf8_lossy(runtime.native())};
    // --no-sync keeps uv from updating the project's environment before the run.
    if (auto uv = config::find_tool("uv"))
        return PythonCommand{uv->string(), {"run", "--no-sync", "python", script.string()}, {},
                             core::utf8_lossy(uv->native())};
    for (const char* name : {"python3", "python"})
        if (auto found = config::find_tool(name))
            return PythonCommand{found->string(), {script.string()}, {}, core::utf8_lossy(found->native())};
    return core::fail_message(
        runtime_unavailable_message("no uv, python3, or python executable was found on PATH", script));
}

}  // namespace velmora::pybridge
