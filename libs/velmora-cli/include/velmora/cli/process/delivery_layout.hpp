#pragma once
// The folders of a `process --product-output` run: a run folder of its own under the hidden work
// root beside the product folder, and the publication that swaps a complete product folder in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

struct DeliveryLayout {
    std::string video_stem;
    std::string run_id;
    fs::path output_root;   // absolute
    fs::path delivery_dir;  // <output_root>/<stem>_output
    fs::path work_root;     // <output_root>/.velmora-work
    fs::path run_dir;       // <work_root>/runs/<run_id>
    fs::path work_dir;      // <run_dir>/<stem>_output
    fs::path final_script;  // <delivery_dir>/<stem>+拉片.md
    fs::path storyboard;    // <delivery_dir>/<stem>+分镜表.csv
    fs::path index_path;    // <work_root>/index.json
};

inline constexpr std::string_view kWorkRootName = ".velmora-work";
inline constexpr std::string_view kDeliveryIndexName = "index.json";

// Plans only; nothing is created. A given run id that is blank (but not empty) gives a generated
// one; any other id must be usable as one folder name.
core::Result<DeliveryLayout> plan_delivery_layout(const fs::path& video, const fs::path& output_root,
                                                  const std::optional<std::string>& run_id);

// "%Y%m%dT%H%M%SZ-" and the first 8 characters of a fresh UUID.
std::string generate_run_id();
// A fresh random UUID v4, hyphenated lower case.
std::string new_uuid();
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc_now();

struct PublishedDelivery {
    fs::path final_script;
    fs::path storyboard;
};

// Copies the work folder's script and breakdown.csv into a staging folder and swaps it in for the
// product folder, then records the run in index.json. Publications into one work root take turns.
core::Result<PublishedDelivery> publish_delivery(const DeliveryLayout& layout);

// A product folder lost between the two renames of a non-atomic swap is put back from its backup;
// leftover staging and backup folders of that product are removed.
void repair_interrupted_delivery(const DeliveryLayout& layout);

core::Status remove_path_if_exists(const fs::path& path);
core::Status copy_into(const fs::path& source, const fs::path& destination);

}  // namespace velmora::cli
