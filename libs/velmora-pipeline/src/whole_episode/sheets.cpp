/*
 * Makes the picture sheets of an episode by running a Python script, then checks what the script
 * reports. The lines and the script itself are written into the sheets folder, and the script is
 * run under a time limit that grows with the length of the episode. Its last line of output must
 * be a JSON array naming the sheets. Each name is checked against the folder and returned with its
 * path and size, in the order reported.
 */
#include "velmora/pipeline/whole_episode/sheets.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "velmora/config/paths.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/media/command.hpp"
#include "velmora/pipeline/common/whole_episode_line.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"
#include "velmora/pybridge/interpreter.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;
using core::VelmoraError;

namespace {

// The script decodes the whole episode once; beyond this base it may take as long as the episode.
constexpr double kSheetScriptBaseSeconds = 600.0;

// The name is joined to the sheets folder, so separators of either kind and the dot names are
// refused: ".." or "a/b.jpg" would lead elsewhere.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::ranges::none_of(name, [](char c) {
        // char may be signed, and a UTF-8 byte such as 0xE6 would then be negative and fall below
        // 0x20. The cast keeps names outside ASCII usable.
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

// Prepares a refused name for an error message: control characters become '?', so a line break in
// the name cannot split the message.
std::string shown_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return core::utf8_lossy(out);
}

// The episode's length: the latest shot end in shots.json, 0 when there is none.
double episode_seconds(const fs::path& shots_path) {
    // A missing or unreadable list counts as length 0, which leaves the script with the base time
    // only.
    auto shots = core::read_json_checked(shots_path);
    double longest = 0.0;
    if (!shots || !shots->is_array()) return longest;
    for (const auto& shot : *shots) {
        if (!shot.is_object()) continue;
        auto end = shot.find("end");
        if (end != shot.end() && end->is_number()) {
            const double v = end->get<double>();
            if (std::isfinite(v)) longest = std::max(longest, v);
        }
    }
    return longest;
}

// The last line of the output: a CR before its LF dropped, no empty line after a final LF.
std::string_view last_line(std::string_view text) {
    // One line end is removed, not several: "log\n[]\r\n" gives "[]", while "[]\n\n" gives an
    // empty line, which then fails as JSON.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const auto at = text.rfind('\n');
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

}  // namespace

// The script may print other lines before its reply, since only the last one is parsed. sheets_dir
// also serves as the path in the parse and shape errors. Success means at least one image.
core::Result<std::vector<SheetImage>> parse_sheet_reply(std::string_view stdout_text, const fs::path& sheets_dir) {
    const std::string decoded = core::utf8_lossy(stdout_text);
    const std::string line(last_line(decoded));
    auto reply = core::parse_json(line);
    if (!reply) return core::fail(VelmoraError::json_error(sheets_dir, reply.error().message, reply.error().line,
                                                           reply.error().column));
    if (!reply->is_array())
        return core::fail(core::json_shape_error(sheets_dir, "expected an array of sheets, found " +
                                                                 core::json_type_name(*reply)));
    std::vector<SheetImage> images;
    for (const auto& item : *reply) {
        std::string name;
        if (item.is_object()) {
            auto it = item.find("name");
            if (it != item.end() && it->is_string()) name = it->get<std::string>();
        }
        // An item without a usable name string is passed over, whereas a name that is present but
        // not acceptable fails the whole reply.
        if (name.empty()) continue;
        // Only sheets the script made are uploaded: no other folder, no link, nothing but a file.
        if (!is_plain_file_name(name)) return core::fail_message("整集拼图的文件名不可用: " + shown_name(name));
        SheetImage image{name, sheets_dir / name, 0};
        std::error_code ec;
        // symlink_status looks at the entry itself and does not follow it, so a link to a regular
        // file is seen as a link and refused.
        const auto status = fs::symlink_status(image.path, ec);
        if (ec || !fs::is_regular_file(status)) return core::fail_message("整集拼图不是一个文件: " + shown_name(name));
        image.bytes = fs::file_size(image.path, ec);
        if (ec) return core::fail(VelmoraError::from_error_code(image.path, ec));
        images.push_back(std::move(image));
    }
    if (images.empty()) return core::fail_message("整集拼图是空的");
    return images;
}

core::Result<std::vector<SheetImage>> make_whole_episode_sheets(const fs::path& work_dir, const std::string& video,
                                                                const std::vector<llm::WholeEpisodeLine>& lines) {
    const auto shots_path = work_dir / "structured_data" / "shots.json";
    std::error_code ec;
    // Checked before anything is created, so an episode without a shot list leaves no sheets
    // folder behind.
    if (!fs::exists(shots_path, ec)) return core::fail_message("整集认人缺少镜头表");
    const auto sheets_dir = work_dir / kWholeEpisodeSheetsDir;
    fs::create_directories(sheets_dir, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(sheets_dir, ec));

    const auto lines_path = sheets_dir / "lines.json";
    Json rows = Json::array();
    for (const auto& line : lines) rows.push_back(whole_episode_line_json(line));
    if (auto written = core::atomic_write_json(lines_path, rows); !written) return core::fail(written.error());
    // Written anew on each run, so changes made to the copy in the folder do not last.
    const auto script_path = sheets_dir / "whole_episode_sheets.py";
    if (auto written = core::atomic_write(script_path, whole_episode_sheets_script()); !written)
        return core::fail(written.error());

    // The interpreter the workers use (which can import OpenCV); python3 without an engine layout.
    media::Argv argv;
    std::vector<std::pair<std::string, std::string>> env;
    if (auto layout = config::discover_project_layout()) {
        // Once a layout is found, a failure to resolve its interpreter ends the run; python3 is
        // not tried in its place.
        auto python = pybridge::resolve_python(*layout, script_path);
        if (!python) return core::fail(python.error());
        argv.push_back(python->program);
        // These arguments have to bring the script path themselves, because only the script's
        // options are appended after them.
        argv.insert(argv.end(), python->args.begin(), python->args.end());
        env = python->env;
    } else {
        argv = {"python3", script_path.string()};
    }
    argv.insert(argv.end(), {"--video", video, "--lines", lines_path.string(), "--shots", shots_path.string(), "--out",
                             sheets_dir.string()});
    // An episode of 1500 seconds gets 600 + 1500 = 2100 seconds.
    const auto limit = media::timeout_from_seconds(kSheetScriptBaseSeconds + episode_seconds(shots_path));
    auto output = media::run_command(argv, limit, true, true, media::kCommandOutputCap, env);
    if (!output) {
        auto& error = output.error();
        if (error.kind == core::ErrorKind::CommandFailed) return core::fail_message("整集拼图没有画成");
        // An input or output error on the program itself means the interpreter could not be
        // started. It is reported against the script path, with the kind and text of the original
        // error.
        if (error.kind == core::ErrorKind::Io && error.path == fs::path(argv.front()))
            return core::fail(VelmoraError::io_error(script_path, error.io.kind, error.io.text));
        return core::fail(std::move(error));
    }
    return parse_sheet_reply(output->stdout, sheets_dir);
}

}  // namespace velmora::pipeline
