/*
 * Loads the progress snapshot that a run keeps in its work directory and formats it as one status
 * line. Reading separates two outcomes: no usable data, which is an empty optional, and a file
 * that is there but fails to read, which is an error. The formatter accepts the empty optional
 * directly, so a caller only has to handle the error before passing the result on.
 */
#include "velmora/runtime/progress.hpp"

#include <sys/stat.h>

#include <cmath>
#include <expected>

#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"

namespace velmora::runtime {

using core::Json;

namespace {

// Checks the whole shape before a snapshot is handed out, so a partly filled one never leaves
// here. The messages say what was wrong, but read_progress only tests for success and drops them.
std::expected<ProgressSnapshot, std::string> snapshot_from_json(const Json& doc) {
    if (!doc.is_object()) return std::unexpected("expected an object");
    ProgressSnapshot s;
    const auto number = [&](const char* key) -> std::optional<double> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    // Optional numbers: absent or null is unknown; any other non-number spoils the document.
    const auto optional_number = [&](const char* key, std::optional<double>& out) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return true;
        if (!it->is_number()) return false;
        out = it->get<double>();
        return true;
    };
    auto stage = doc.find("stage");
    if (stage == doc.end() || !stage->is_string()) return std::unexpected("\"stage\" must be a string");
    s.stage = stage->get<std::string>();
    auto pct = number("pct");
    auto elapsed = number("elapsed_seconds");
    if (!pct || !elapsed) return std::unexpected("\"pct\" and \"elapsed_seconds\" must be numbers");
    s.pct = *pct;
    s.elapsed_seconds = *elapsed;
    if (!optional_number("eta_seconds", s.eta_seconds) || !optional_number("speed_factor", s.speed_factor) ||
        !optional_number("current_position_seconds", s.current_position_seconds) ||
        !optional_number("total_seconds", s.total_seconds))
        return std::unexpected("optional figures must be numbers or null");
    // An empty object is enough, but a missing or null "metadata" rejects the whole document,
    // unlike the optional figures above.
    auto meta = doc.find("metadata");
    if (meta == doc.end() || !meta->is_object()) return std::unexpected("\"metadata\" must be an object");
    s.metadata = *meta;
    return s;
}

// Fixed decimals; infinity as "inf", NaN as "NaN".
std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return core::format_fixed(v, decimals);
}

}  // namespace

Result<std::optional<ProgressSnapshot>> read_progress(const fs::path& work_dir) {
    const auto path = work_dir / "progress.json";
    struct stat st {};
    // Whatever makes stat fail counts as no data yet, not just a missing file. A failure in the
    // read that follows is passed to the caller instead.
    if (::stat(path.c_str(), &st) != 0) return std::optional<ProgressSnapshot>{};
    auto text = core::read_text_file(path);
    if (!text) return std::unexpected(text.error());
    // A document that names the same key twice is refused rather than letting one of the values
    // win, and so ends up as no data.
    auto doc = core::parse_json(*text, core::JsonReadOptions{.reject_duplicate_keys = true});
    if (!doc) return std::optional<ProgressSnapshot>{};
    auto snapshot = snapshot_from_json(*doc);
    if (!snapshot) return std::optional<ProgressSnapshot>{};
    return std::optional<ProgressSnapshot>(std::move(*snapshot));
}

std::string format_progress_line(const std::optional<ProgressSnapshot>& snapshot) {
    if (!snapshot) return "(无进度数据)";
    std::string line = core::terminal_text(snapshot->stage) + " " + fixed(snapshot->pct, 1) + "%";
    // An estimate of 90 seconds shows as 1.5 minutes. Zero, negative and NaN estimates fail the
    // comparison and leave the part out, while infinity passes and prints as "inf".
    if (snapshot->eta_seconds && *snapshot->eta_seconds > 0)
        line += " | 还需 " + fixed(*snapshot->eta_seconds / 60.0, 1) + " 分钟";
    if (snapshot->speed_factor) line += " | " + fixed(*snapshot->speed_factor, 2) + "x 实时速度";
    return line;
}

}  // namespace velmora::runtime
