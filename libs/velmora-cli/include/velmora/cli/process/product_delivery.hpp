#pragma once
// The last stage of a `process --product-output` run: the Layer 3 dialogue check, the reader's
// notes the script needs, and the publication of the product folder.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/cli/process/delivery_layout.hpp"
#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::cli {

struct ProductDelivery {
    fs::path final_script;
    fs::path storyboard;
    std::optional<std::string> rejection_reason;  // set when the refined script was replaced
};

inline constexpr std::string_view kUnknownSpeakerNotePrefix = "△（本集有 ";
inline constexpr std::string_view kUnknownSpeakerNoteSuffix = " 句台词没认出是谁讲的，已标「待确认」，请对照视频核对）";

// Any earlier note at the top removed; with a count above 0 a new one put in front.
std::string unknown_speaker_note(std::string_view script, std::size_t count);
// Lines whose speaker is a placeholder or a not-a-line tag.
std::size_t count_unattributed_lines(std::string_view script);
// Why the script's dialogue no longer matches the annotations' (nothing when it does).
std::optional<std::string> layer3_rejection_reason(const core::Json& annotations, std::string_view script);

// `before_publication` runs once the work folder is ready, right before the product folder is
// touched (the run's hand-over to its end).
core::Result<ProductDelivery> deliver_product(const DeliveryLayout& layout, std::string_view pre_layer3_script,
                                              const std::function<void()>& before_publication = {});

}  // namespace velmora::cli
