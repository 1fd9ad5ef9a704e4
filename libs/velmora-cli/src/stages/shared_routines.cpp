#include "velmora/cli/stages/shared_routines.hpp"

#include <cmath>
#include <limits>

#include "velmora/core/unicode.hpp"

namespace velmora::cli {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t ceil_thirds(std::string_view text) {
    const double q = std::ceil(static_cast<double>(core::char_count(text)) / 3.0);
    if (!(q < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(q);
}

std::vector<core::Json> results_objects(std::span<const core::Json> values) {
    std::vector<core::Json> out;
    for (const auto& value : values) {
        if (!value.is_object()) continue;
        const auto results = value.find("results");
        if (results == value.end() || !results->is_array()) continue;
        for (const auto& result : *results)
            if (result.is_object()) out.push_back(result);
    }
    return out;
}

std::vector<core::Json> usage_tally_rows(const std::map<std::string, UsageTally>& tally) {
    std::vector<core::Json> rows;
    rows.reserve(tally.size());
    for (const auto& [model, counts] : tally)
        rows.push_back(core::Json{{"input_tokens", counts.input_tokens},
                                  {"output_tokens", counts.output_tokens},
                                  {"requests", counts.requests}});
    return rows;
}

std::vector<core::Json> filter_by_model(std::span<const core::Json> rows, std::string_view model) {
    std::vector<core::Json> out;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto name = row.find("model");
        if (name != row.end() && name->is_string() && name->get_ref<const std::string&>() == model) out.push_back(row);
    }
    return out;
}

std::string sanitize_file_component(std::string_view text) {
    std::string out;
    for (const char32_t c : core::decode_utf8(text)) {
        const bool kept = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                          c == U'-' || c == U'.' || c == U'_';
        out.push_back(kept ? static_cast<char>(c) : '_');
    }
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

}  // namespace velmora::cli
