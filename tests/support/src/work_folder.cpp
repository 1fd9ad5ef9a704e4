/*
 * Writes a small, finished analysis folder for a three-shot drama, so that tests can read one
 * without running the analysis. The two tables of lines and shots feed one loop that builds the
 * JSON files together, which keeps ids, times and speakers the same in each of them. The script,
 * the CSV and the keyframes are fixed texts written beside them, and the caller gets the folder's
 * path.
 */
#include "velmora/testsupport/work_folder.hpp"

#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/testsupport/files.hpp"

namespace velmora::testsupport {
namespace {

using core::Json;
namespace fs = std::filesystem;

// One spoken line. The start counts from the beginning of the video, not of the shot, and each
// line is written as one second long.
struct Line {
    const char* shot;
    const char* speaker;
    const char* text;
    double start;
};

// A line's start must lie inside its shot, which lasts four seconds: 4.5 belongs to shot_0002,
// which runs from 4 to 8. kScript repeats these lines and speakers, so change both together.
const Line kLines[] = {
    {"shot_0001", "林晓", "你回来了。", 0.5},
    {"shot_0001", "陈默", "嗯，路上堵车。", 2.0},
    {"shot_0002", "林晓", "我们走吧。", 4.5},
    {"shot_0003", "陈默", "等一下。", 8.5},
    {"shot_0003", "林晓", "快点！", 10.0},
};

const char* kShots[] = {"shot_0001", "shot_0002", "shot_0003"};

const char* kScript =
    "# drama 拉片\n"
    "\n"
    "场1-1 日 内 客厅\n"
    "人物：林晓、陈默\n"
    "林晓：你回来了。\n"
    "陈默：嗯，路上堵车。\n"
    "\n"
    "场1-2 夜 外 街道\n"
    "人物：林晓、陈默\n"
    "林晓：我们走吧。\n"
    "陈默：等一下。\n"
    "林晓：快点！\n";

void put_json(const fs::path& path, const Json& value) { (void)core::atomic_write_json(path, value); }

}  // namespace

fs::path write_complete_work_folder(const fs::path& parent) {
    const fs::path work = parent / "drama_output";
    const fs::path structured = work / "structured_data";
    fs::create_directories(structured / "keyframes");

    Json sentences = Json::array(), shots = Json::array(), aligned = Json::array(), annotations = Json::array(),
         resolved = Json::array();
    for (const auto& line : kLines)
        sentences.push_back(Json{{"text", line.text}, {"start", line.start}, {"end", line.start + 1.0}});
    for (std::size_t i = 0; i < std::size(kShots); ++i) {
        const double start = 4.0 * static_cast<double>(i);
        shots.push_back(Json{{"id", kShots[i]}, {"start", start}, {"end", start + 4.0}, {"duration", 4.0}});
        Json spoken = Json::array(), dialogue = Json::array();
        for (const auto& line : kLines) {
            // The string_view makes this a comparison of the characters; two plain char pointers
            // would compare addresses.
            if (std::string_view(line.shot) != kShots[i]) continue;
            spoken.push_back(Json{{"text", line.text}, {"start", line.start}, {"end", line.start + 1.0}});
            // Numbers restart at 000 in each shot, so the second line of shot_0003 becomes
            // d_shot_0003_001. The shot name keeps the ids unique over the whole folder.
            const std::string id = "d_" + std::string(line.shot) + "_" + std::string(dialogue.size() < 10 ? "00" : "0") +
                                   std::to_string(dialogue.size());
            dialogue.push_back(Json{{"dialogue_id", id}, {"speaker", line.speaker}, {"text", line.text}});
            resolved.push_back(Json{{"dialogue_id", id}, {"speaker", line.speaker}, {"text", line.text}});
        }
        aligned.push_back(Json{{"shot_id", kShots[i]}, {"start", start}, {"end", start + 4.0}, {"duration", 4.0},
                               {"dialogues", spoken}});
        // The scene ids follow the headings in kScript: the first shot is scene 1-1, the other two
        // are 1-2.
        annotations.push_back(Json{{"shot_id", kShots[i]},
                                   {"shot_type", "中景"},
                                   {"scene_id", i == 0 ? "1-1" : "1-2"},
                                   {"characters", Json::array({"林晓", "陈默"})},
                                   {"dialogue", dialogue},
                                   {"visual_description", "两人交谈"}});
    }
    put_json(structured / "sentences.json", sentences);
    put_json(structured / "shots.json", shots);
    put_json(structured / "aligned_data.json", aligned);
    put_json(work / "shot_annotations.json", annotations);
    put_json(work / "dialogue_resolved.json", resolved);
    put_json(structured / "character_map.json", Json{{"林晓", "林晓"}, {"陈默", "陈默"}});
    put_json(work / "usage.json", Json{{"records", Json::array()}, {"status", "finished"}});
    write_file(work / "analysis.md", "# 叙事节奏分析\n\n节奏紧凑。\n");
    write_file(work / "breakdown.csv", "镜号,时间码,台词\nshot_0001,00:00:00,你回来了。\n");
    write_file(work / "drama+拉片.md", kScript);
    // Three different spellings of image endings, one in capitals, for code that picks keyframes
    // by extension. The contents are short texts, not images that would decode.
    write_file(structured / "keyframes" / "0001.JPG", "jpeg-1");
    write_file(structured / "keyframes" / "0002.jpeg", "jpeg-2");
    write_file(structured / "keyframes" / "0003.png", "png-3");
    return work;
}

}  // namespace velmora::testsupport
