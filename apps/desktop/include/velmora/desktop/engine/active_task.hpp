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

// An id the desktop may use as one folder name (a task's roster folder, a job's engine run): 1 to
// 128 ASCII letters, digits, '_' or '-'.
inline bool is_folder_safe_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace velmora::desktop
