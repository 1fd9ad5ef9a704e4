#include "velmora/desktop/jobs/start_request.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace velmora::desktop {

namespace {

using core::Json;
constexpr std::array<std::string_view, 5> kFields = {"videoPath", "outputRoot", "expectedHoldCredits",
                                                     "durationSeconds", "charactersJson"};

std::string type_error(std::string_view field, const Json& v, std::string_view wanted) {
    return fmt::format("invalid type for `{}`: {}, expected {}", field, core::json_type_name(v), wanted);
}

std::expected<void, std::string> take(std::size_t index, const Json& v, StartRequest& out) {
    std::string_view field = kFields[index];
    switch (index) {
        case 0:
        case 1:
            if (!v.is_string()) return std::unexpected(type_error(field, v, "a string"));
            (index == 0 ? out.video_path : out.output_root) = v.get<std::string>();
            return {};
        case 2:
            if (v.is_number_integer() && !(v.is_number_unsigned() &&
                                           v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
                out.expected_hold_credits = v.get<std::int64_t>();
                return {};
            }
            return std::unexpected(type_error(field, v, "i64"));
        case 3:
            if (!v.is_number()) return std::unexpected(type_error(field, v, "f64"));
            out.duration_seconds = v.get<double>();
            return {};
        default:
            if (v.is_null()) return {};
            if (!v.is_string()) return std::unexpected(type_error(field, v, "a string or null"));
            out.characters_json = v.get<std::string>();
            return {};
    }
}

}  // namespace

std::expected<StartRequest, std::string> read_start_request(const Json& value) {
    StartRequest out;
    if (value.is_array()) {
        if (value.size() < 4 || value.size() > 5)
            return std::unexpected(fmt::format("invalid length {}, expected 4 or 5 values", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto r = take(i, value[i], out); !r) return std::unexpected(r.error());
        return out;
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct StartRequest", core::json_type_name(value)));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        auto it = value.find(std::string(kFields[i]));
        if (it == value.end()) {
            if (i < 4) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
            continue;
        }
        if (auto r = take(i, *it, out); !r) return std::unexpected(r.error());
    }
    return out;
}

}  // namespace velmora::desktop
