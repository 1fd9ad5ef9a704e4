#pragma once
// A stand-in for a media tool that logs each call and then runs the real program, so a test can
// see which ffmpeg/ffprobe runs happened. The call whose number (counted over every line of the
// log) equals VELMORA_TOOL_FAIL_CALL exits 1 instead.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testsupport {

// Writes <dir>/<name> running `real`; every call appends "<name> <args>" to `log`.
inline std::filesystem::path write_tool_wrapper(const std::filesystem::path& dir, const std::string& name,
                                                const std::filesystem::path& real, const std::filesystem::path& log) {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n"
            << "printf '%s\\n' \"" << name << " $*\" >> '" << log.string() << "'\n"
            << "n=$(wc -l < '" << log.string() << "')\n"
            << "if [ \"$n\" = \"${VELMORA_TOOL_FAIL_CALL:-0}\" ]; then exit 1; fi\n"
            << "exec '" << real.string() << "' \"$@\"\n";
    }
    ::chmod(path.c_str(), 0755);
    return path;
}

// The logged calls, one per line; lines starting with `name ` only when a name is given.
inline std::vector<std::string> tool_calls(const std::filesystem::path& log, const std::string& name = "") {
    std::ifstream in(log);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);)
        if (name.empty() || line.rfind(name + " ", 0) == 0) calls.push_back(line);
    return calls;
}

}  // namespace velmora::testsupport
