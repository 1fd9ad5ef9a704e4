#pragma once
// The one task the desktop runs, as the user sees it.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view kFirstStage = "准备素材";
inline constexpr std::uint8_t kFirstPercent = 2;

struct ActiveTask {
    std::string task_id;         // "session-{pid}-{n}"
    std::string input_filename;  // the selected video's file name, 1 to 255 bytes
    std::string stage{kFirstStage};
    std::uint8_t percent = kFirstPercent;

    bool operator==(const ActiveTask&) const = default;
};

}  // namespace velmora::desktop
