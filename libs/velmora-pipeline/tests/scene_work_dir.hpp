/*
 * Gives a test its own folder under the system's temp directory for the lifetime of a WorkDir,
 * with file names taken relative to it. A failed write is reported through gtest, while a failed
 * read comes back as a marker value. fake_layer1_annotation builds a shot record that can be
 * written there as input for a stage.
 */
#pragma once
// A throw-away work directory on disk for the scene-analysis stage tests, and layer-1
// annotations in the shape the offline fake provider answers with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"

namespace scene_test {

namespace fs = std::filesystem;
using velmora::core::Json;

class WorkDir {
public:
    WorkDir() {
        // The process id keeps parallel test processes apart, the counter separates folders within
        // one process.
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("velmora-scene-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A folder left behind by an earlier process with the same id would bring its old files
        // along.
        fs::remove_all(root_);
        fs::create_directories(root_ / "structured_data");
    }
    ~WorkDir() {
        std::error_code ec;
        // The error_code form does not throw when deleting fails; an exception leaving a
        // destructor would end the program.
        fs::remove_all(root_, ec);
    }
    // Two copies would own one folder, and the first to be destroyed would delete it under the
    // other.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const fs::path& path() const { return root_; }
    fs::path operator/(const fs::path& rel) const { return root_ / rel; }

    void write_json(const fs::path& rel, const Json& value) const {
        // A failed ASSERT returns from this helper alone; the calling test carries on, so
        // follow-up failures are possible.
        ASSERT_TRUE(velmora::core::atomic_write_json(root_ / rel, value).has_value()) << rel;
    }
    void write_text(const fs::path& rel, std::string_view text) const {
        ASSERT_TRUE(velmora::core::atomic_write(root_ / rel, text).has_value()) << rel;
    }
    std::string read(const fs::path& rel) const {
        auto bytes = velmora::core::read_file_bytes(root_ / rel);
        // The marker lets a comparison fail with a readable text instead of ending the test here.
        return bytes ? *bytes : std::string("<unreadable>");
    }
    Json read_json(const fs::path& rel) const {
        auto doc = velmora::core::read_json_checked(root_ / rel);
        return doc ? *doc : Json("<unreadable>");
    }

private:
    fs::path root_;
};

// One shot as the fake provider annotates it (every on-screen text repeats a line, plus a
// caption "慕小姐"), after the layer-1 driver has given the lines their ids and batch index.
inline Json fake_layer1_annotation(const std::string& shot_id, const std::vector<std::pair<std::string, std::string>>& lines,
                                   int batch_index = 0) {
    Json dialogue = Json::array();
    Json on_screen = Json::array();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        char id[64];
        // Positions count from zero: the first line of shot_0001 gets d_shot_0001_000. Longer
        // results are cut to 63 characters.
        std::snprintf(id, sizeof id, "d_%s_%03zu", shot_id.c_str(), i);
        dialogue.push_back(Json{{"dialogue_id", id}, {"speaker", lines[i].first}, {"text", lines[i].second}});
        on_screen.push_back(lines[i].second);
    }
    on_screen.push_back("慕小姐");
    return Json{{"_batch_index", batch_index},
                {"shot_id", shot_id},
                {"shot_type", "中景"},
                {"camera_movement", "固定"},
                {"scene_id", "S01"},
                {"scene_location", "测试场景"},
                {"characters", Json::array({"角色A"})},
                {"dialogue", std::move(dialogue)},
                {"visual_description", "角色A在测试场景中。"},
                {"on_screen_text", std::move(on_screen)},
                {"scene_atmosphere", "平稳"},
                {"character_state", Json::array({Json{{"name", "角色A"}, {"state", "平静"}}})},
                {"emotion", "平静"},
                {"narrative_function", "铺垫"}};
}

}  // namespace scene_test
