/*
 * Turns JSON values into typed edit records, or into an error text that describes the offending
 * value or field. Constexpr tables pair field names with an expected kind and a setter, and one
 * generic reader walks such a table for JSON objects as well as positional arrays. The per-record
 * functions pick a table, and the list functions run a record reader over the elements until one
 * fails. Values are consumed on the way, so strings are moved into the records rather than copied.
 */
#include "velmora/pipeline/refine/edit_records.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>
#include <variant>

#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {
using core::Json;

namespace {

enum class FieldKind { Text, OptionalText, Index };
using FieldValue = std::variant<std::string, std::optional<std::string>, std::uint64_t>;

// One row of a record table. The kind decides which alternative convert puts into the variant, and
// assign reads that same alternative, so kind and member type have to change together.
template <class R>
struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    void (*assign)(R&, FieldValue&&);
};

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Checks value against kind and moves a string out of it, so the JSON node must not be read again
// after success. Null is accepted for OptionalText alone, where it becomes an empty optional.
std::expected<FieldValue, std::string> convert(FieldKind kind, Json& value) {
    switch (kind) {
        case FieldKind::OptionalText:
            if (value.is_null()) return FieldValue(std::optional<std::string>());
            if (value.is_string())
                return FieldValue(std::optional<std::string>(std::move(value.get_ref<std::string&>())));
            return std::unexpected(invalid_type(value, "a string"));
        case FieldKind::Text:
            if (value.is_string()) return FieldValue(std::move(value.get_ref<std::string&>()));
            return std::unexpected(invalid_type(value, "a string"));
        case FieldKind::Index:
            if (value.is_number_unsigned()) return FieldValue(value.get<std::uint64_t>());
            // A signed node can still hold a non-negative number, so the sign is tested before the
            // cast. -3 is reported as an invalid value, whereas a float is an invalid type even
            // when it is whole.
            if (value.is_number_integer()) {
                const auto n = value.get<std::int64_t>();
                if (n >= 0) return FieldValue(static_cast<std::uint64_t>(n));
                return std::unexpected(fmt::format("invalid value: {}, expected usize", describe_json_value(value)));
            }
            return std::unexpected(invalid_type(value, "usize"));
    }
    return std::unexpected(invalid_type(value, "usize"));
}

// The table supplies both the accepted names and the positional order. The first problem found is
// returned and the partly filled record is dropped.
template <class R, std::size_t N>
RecordResult<R> read_record(Json value, const std::array<FieldSpec<R>, N>& fields, std::string_view struct_name) {
    R record{};
    if (value.is_object()) {
        std::array<bool, N> seen{};
        // Names that are not in the table match no row and are skipped without an error. With two
        // bad members, the one whose key sorts first is reported.
        for (auto& [key, member] : value.items()) {  // keys in byte order
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != key) continue;
                auto converted = convert(fields[i].kind, member);
                if (!converted) return std::unexpected(converted.error());
                fields[i].assign(record, std::move(*converted));
                seen[i] = true;
                break;
            }
        }
        // Runs after the conversions, so a wrong type is reported ahead of a missing field. An
        // absent OptionalText keeps the value that R{} gave it.
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && fields[i].kind != FieldKind::OptionalText)
                return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
        return record;
    }
    if (value.is_array()) {
        const std::size_t size = value.size();
        // Element i belongs to table row i, so reordering a table changes the meaning of array
        // input. A bad element is reported before a wrong length.
        for (std::size_t i = 0; i < N && i < size; ++i) {
            auto converted = convert(fields[i].kind, value[i]);
            if (!converted) return std::unexpected(converted.error());
            fields[i].assign(record, std::move(*converted));
        }
        // Array form needs exactly N elements, optional ones included: three elements for
        // Insertion give "invalid length 3, expected struct Insertion with 5 elements".
        if (size < N)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", size, struct_name, N));
        if (size > N) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", size));
        return record;
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name)));
}

// Each instantiation is a plain function whose address can sit in a constexpr table. std::get
// throws std::bad_variant_access if the row's kind does not produce the member's exact type.
template <class R, auto Member>
void set_field(R& record, FieldValue&& value) {
    using T = std::remove_reference_t<decltype(record.*Member)>;
    record.*Member = std::get<T>(std::move(value));
}

constexpr std::array<FieldSpec<Insertion>, 5> kInsertionFields = {{
    {"shot_id", FieldKind::Text, &set_field<Insertion, &Insertion::shot_id>},
    {"text", FieldKind::Text, &set_field<Insertion, &Insertion::text>},
    {"speaker", FieldKind::Text, &set_field<Insertion, &Insertion::speaker>},
    {"insert_after_line", FieldKind::Index, &set_field<Insertion, &Insertion::insert_after_line>},
    {"evidence", FieldKind::Text, &set_field<Insertion, &Insertion::evidence>},
}};

// corrected_mood is the one field in these tables that may be absent or null. In array form it
// still needs its slot, with null for no value.
constexpr std::array<FieldSpec<Correction>, 5> kCorrectionFields = {{
    {"line_idx", FieldKind::Index, &set_field<Correction, &Correction::line_idx>},
    {"corrected_speaker", FieldKind::Text, &set_field<Correction, &Correction::corrected_speaker>},
    {"corrected_mood", FieldKind::OptionalText, &set_field<Correction, &Correction::corrected_mood>},
    {"confidence", FieldKind::Text, &set_field<Correction, &Correction::confidence>},
    {"evidence", FieldKind::Text, &set_field<Correction, &Correction::evidence>},
}};

constexpr std::array<FieldSpec<SuspectedError>, 4> kSuspectedErrorFields = {{
    {"line_idx", FieldKind::Index, &set_field<SuspectedError, &SuspectedError::line_idx>},
    {"original_speaker", FieldKind::Text, &set_field<SuspectedError, &SuspectedError::original_speaker>},
    {"corrected_speaker", FieldKind::Text, &set_field<SuspectedError, &SuspectedError::corrected_speaker>},
    {"evidence", FieldKind::Text, &set_field<SuspectedError, &SuspectedError::evidence>},
}};

// All or nothing: one bad element discards the records already read, and the error text carries no
// element index. Input order and duplicates are kept.
template <class R, class F>
RecordResult<std::vector<R>> read_all(std::vector<Json>&& elements, F&& read_one) {
    std::vector<R> out;
    out.reserve(elements.size());
    for (auto& element : elements) {
        auto record = read_one(std::move(element));
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace

// Wording used inside the conversion errors. Numbers, booleans and strings are shown with their
// content, while arrays and objects are named by kind alone, which keeps nested data out of the
// message.
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", core::format_json_float(value.get<double>()));
        case Json::value_t::string: return "string " + core::quoted_literal(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

RecordResult<Insertion> insertion_from_json(Json value) {
    return read_record(std::move(value), kInsertionFields, "Insertion");
}
RecordResult<Correction> correction_from_json(Json value) {
    return read_record(std::move(value), kCorrectionFields, "Correction");
}
RecordResult<SuspectedError> suspected_error_from_json(Json value) {
    return read_record(std::move(value), kSuspectedErrorFields, "SuspectedError");
}

RecordResult<std::vector<Insertion>> insertions_from_value(std::vector<Json> elements) {
    return read_all<Insertion>(std::move(elements), insertion_from_json);
}
RecordResult<std::vector<Correction>> corrections_from_value(std::vector<Json> elements) {
    return read_all<Correction>(std::move(elements), correction_from_json);
}
RecordResult<std::vector<SuspectedError>> suspected_errors_from_value(std::vector<Json> elements) {
    return read_all<SuspectedError>(std::move(elements), suspected_error_from_json);
}

// The elements are bare numbers, so the index conversion is called without a field table. It is
// strict: a string such as "12" fails the whole list.
RecordResult<std::vector<std::uint64_t>> keep_as_system_from_value(std::vector<Json> elements) {
    return read_all<std::uint64_t>(std::move(elements), [](Json value) -> RecordResult<std::uint64_t> {
        auto converted = convert(FieldKind::Index, value);
        if (!converted) return std::unexpected(std::move(converted.error()));
        return std::get<std::uint64_t>(*converted);
    });
}

}  // namespace velmora::pipeline
