#pragma once
// A throw-away work directory on disk for the scene-analysis stage tests, and layer-1
// annotations made by the offline provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/testsupport/temp_dir.hpp"
#include "velmora/llm/fake_provider.hpp"
#include "velmora/pipeline/annotate/annotate.hpp"

namespace scene_test {

namespace fs = std::filesystem;
using velmora::core::Json;

class WorkDir {
public:
    WorkDir() { fs::create_directories(root_ / "structured_data"); }

    const fs::path& path() const { return root_; }
    fs::path operator/(const fs::path& rel) const { return root_ / rel; }

    void write_json(const fs::path& rel, const Json& value) const {
        ASSERT_TRUE(velmora::core::atomic_write_json(root_ / rel, value).has_value()) << rel;
    }
    void write_text(const fs::path& rel, std::string_view text) const {
        ASSERT_TRUE(velmora::core::atomic_write(root_ / rel, text).has_value()) << rel;
    }
    std::string read(const fs::path& rel) const {
        auto bytes = velmora::core::read_file_bytes(root_ / rel);
        return bytes ? *bytes : std::string("<unreadable>");
    }
    Json read_json(const fs::path& rel) const {
        auto doc = velmora::core::read_json_checked(root_ / rel);
        return doc ? *doc : Json("<unreadable>");
    }

private:
    velmora::testsupport::TempDir dir_;
    fs::path root_ = dir_.path();
};

struct AlignedShotLines {
    std::string shot_id;
    std::vector<std::string> lines;
};

// Layer 1 for one batch, answered by the offline provider: the aligned shots go through
// long-shot splitting, the batch prompt, the provider, reply parsing and id assignment, and get
// the batch index the layer-1 driver stamps on them. The provider names every speaker 角色A and
// repeats every line as on-screen text next to a caption "慕小姐".
inline std::vector<Json> offline_layer1_annotations(const std::vector<AlignedShotLines>& shots, int batch_index) {
    using namespace velmora;
    std::vector<Json> rows;
    double t = 0;
    for (const auto& shot : shots) {
        Json lines = Json::array();
        for (const auto& text : shot.lines) lines.push_back(Json{{"text", text}, {"start", t}, {"end", t + 1.0}});
        rows.push_back(Json{{"shot_id", shot.shot_id}, {"start", t}, {"end", t + 4.0}, {"duration", 4.0}, {"dialogues", lines}});
        t += 4.0;
    }
    pipeline::AnnotateBatch batch;
    batch.shots = pipeline::split_long_shots(rows, 60, 50);
    batch.keyframes_dir = "/nonexistent-keyframes";
    batch.batch_index = static_cast<std::size_t>(batch_index);
    auto parts = pipeline::build_annotate_batch_content(batch, {});
    if (!parts) return {};
    llm::ChatCall call;
    call.model = "fake";
    call.task = "annotate-shot";
    call.messages.push_back({"user", Json(*parts)});
    auto parsed = pipeline::parse_annotate_response(llm::fake_chat_response(call).content);
    if (!parsed) return {};
    auto annotations = pipeline::spread_unsplit_answers(batch.shots, *parsed);
    pipeline::assign_dialogue_ids(annotations);
    for (auto& annotation : annotations) annotation["_batch_index"] = batch_index;
    return annotations;
}

}  // namespace scene_test
