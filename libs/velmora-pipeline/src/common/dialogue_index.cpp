/*
 * Maps each row's dialogue_id, as scalar text, to a copy of the row; rows without one are skipped
 * and later duplicates win.
 */
#include "velmora/pipeline/common/dialogue_index.hpp"

#include "velmora/pipeline/common/json_scalar.hpp"

namespace velmora::pipeline {

std::map<std::string, core::Json> dialogue_id_index(std::span<const core::Json> rows) {
    std::map<std::string, core::Json> index;
    for (const auto& row : rows) {
        if (auto id = scalar_member(row, "dialogue_id")) index.insert_or_assign(std::move(*id), row);
    }
    return index;
}

}  // namespace velmora::pipeline
