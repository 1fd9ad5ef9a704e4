/*
 * Builds the word lists that mark system text and narration: built-in defaults, extended by JSON
 * profiles from a folder. Loading sorts the profile paths, reads and validates them one at a time
 * and merges the string items of three known keys. A profile that can't be read or parsed is
 * passed over, so it doesn't stop the others. Merging adds words and removes none, and list order
 * matters because scoring reports the first listed word that matches.
 */
#include "velmora/pipeline/speaker_resolver/markers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_dir.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Profiles are a few hundred words; anything far larger is not one.
constexpr std::size_t kMaxProfileBytes = 4 * 1024 * 1024;

// The bytes of a regular file of bounded size. Opened non-blocking and checked after opening, so
// a FIFO or device under a ".json" name can neither block the loader nor be swapped in later.
std::optional<std::string> read_profile_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Declared after the check on fd, so it closes a valid descriptor on each of the returns
    // below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<unsigned long long>(st.st_size) > kMaxProfileBytes) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The size from fstat is a snapshot; a file that grows while it is being read is still
        // stopped here.
        if (out.size() > kMaxProfileBytes) return std::nullopt;
    }
    return out;
}

std::optional<core::Json> read_profile(const fs::path& path) {
    auto bytes = read_profile_bytes(path);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    auto value = core::parse_json(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::vector<std::string> string_items(const core::Json& value) {
    std::vector<std::string> items;
    if (!value.is_array()) return items;
    for (const auto& element : value) {
        // Elements that aren't text, or are blank once trimmed, are dropped; duplicates stay.
        if (!element.is_string()) continue;
        const auto trimmed = core::trim_unicode(element.get_ref<const std::string&>());
        if (!trimmed.empty()) items.emplace_back(trimmed);
    }
    return items;
}

MarkerConfig MarkerConfig::defaults() {
    // 系统提示 stands before 系统, so a text with the longer phrase isn't reported under the shorter
    // word inside it.
    return MarkerConfig{
        {"当前进度", "任务", "奖励", "宿主", "系统提示", "系统", "成功", "已解锁", "登录", "签到", "每日",
         "积分", "商城", "背包", "属性", "技能", "升级", "经验", "金币", "钻石", "VIP"},
        {"与此同时", "另一边", "画面一转", "镜头一转", "时光飞逝", "转眼间", "数日后", "一个月后", "一年后",
         "从前", "很久以前", "话说", "却说", "且说", "只见", "但见", "忽然", "突然"},
        {"只见", "但见", "忽然", "突然", "镜头"},
    };
}

// A word keeps its first position: merging 系统 and 弹幕 into the default system markers appends 弹幕
// alone.
void MarkerConfig::append_unique(std::vector<std::string>& list, const std::vector<std::string>& words) {
    for (const auto& word : words)
        if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
}

void MarkerConfig::merge_json(const core::Json& profile) {
    if (!profile.is_object()) return;
    const auto items = [&](const char* key) {
        const auto it = profile.find(key);
        return it == profile.end() ? std::vector<std::string>() : string_items(*it);
    };
    append_unique(system_markers, items("system_markers"));
    append_unique(narration_markers, items("narration_markers"));
    append_unique(narration_prefixes, items("narration_prefixes"));
}

MarkerConfig MarkerConfig::load(const fs::path& folder) {
    MarkerConfig config = defaults();
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    // A missing or unreadable folder is no error; the defaults stand alone.
    if (ec) return config;
    std::vector<fs::path> files;
    while (auto path = next_json_file(listing)) files.push_back(std::move(*path));
    // One folder, so the path order is the byte order of the file names.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& file : files)
        if (auto profile = read_profile(file)) config.merge_json(*profile);
    return config;
}

}  // namespace velmora::pipeline
