/*
 * Turns the dialogue stored in a work folder into numbered, timed lines and into the instruction
 * text that is sent with them. The shots are read first, missing times are filled from the
 * sentence list, and the result is accepted only when each line has a usable start and end. The
 * accepted lines become table rows, which replace a placeholder in the fixed rules text. A digest
 * of the finished text is later compared with a stored one, so a change in wording, rounding,
 * numbering or row format makes earlier answers stop matching.
 */
#include <charconv>
#include <fmt/format.h>

#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;

namespace {

// The rules text: these lines, each ended by CR LF. Its LF form digests to kWholeEpisodeRulesSha256.
constexpr std::string_view kInstructionLines[] = {
    "给每一个序号写一个说话人。看本请求里的拼图，读下面的字幕表。同一组默认用同一个名字，确实是不同的人才分开。规则只有下面这些原文。",
    "",
    "拼图按文件名排列。每张图的前一行是这张图的文件名。",
    "",
    "- 每 0.5 秒一张小图（200×348），格子上方一条 20 像素高的标，只写这一格自己的秒数，一位小数，例如 0.0s。不写镜头号，不写字幕序号，不加黄框。6 列×4 行拼一张，满张 24 格、1200×1472 像素，一张满图覆盖 12 秒。最后一张格子不满就少几行。",
    "- 每句字幕开始那一刻一张（280×488），4 列×3 行拼一张（1120×1530 像素），每格标「字幕序号 / 时间 / 镜头号」。",
    "",
    "- 先看完全部每 0.5 秒拼图，再列人。名字只取画面印字或字幕：",
    "  - 画面印字：画面上印着什么叫法，就用印着的叫法。例如证件上印着「穿红衣服的女人」，就这么称呼画面上穿红衣服的那个人。",
    "  - 字幕：字幕里喊出来的叫法，用喊出来的叫法。例如字幕写「穿红衣服的女人」，就这么称呼被喊到的那个人。同一个人被喊了两个叫法，仍写成同一个人。",
    "  - 没名字的按长相起：例如「戴黄帽子的老人」。",
    "  - 换打扮：同一个人中途换了衣服或发型，仍写成同一个人，换装前和换装后两种样子。",
    "- 「名字对到画面上哪个人」是我看图判的。例如字幕里的「穿红衣服的女人」是对着画面上穿红衣服的那个人喊的，所以穿红衣服的那个人用这个叫法。",
    "",
    "- 画面主角（开口那一帧画面上的主要人物；看不出就空着）",
    "- 前后台词指向谁（我读的是识字工具读出的字幕文字，加上对剧情的理解）",
    "- 是不是一句话被字幕拆成了两行（我读字幕文字判）",
    "- 最可能的人、一句描述",
    "- 一句话被字幕拆成两行，后一行的说话人=前一行。",
    "- 补 3：开口那一帧画面上根本没有字幕的「句子」→ 说话人写「无（疑似误检，非台词）」并标存疑。",
    "",
    "字幕表有五列：序号、开始秒、结束秒、字幕原文、声音组。开始秒和结束秒是这句的听写起止时间。不要改字幕原文。编号不同，不能据此断定不是同一个人。编号相同，也不能把画面上明显是两个人写成同一个名字。没有编号的句子，只看拼图和字幕。",
    "",
    "字幕表：",
    "序号,开始秒,结束秒,字幕原文,声音组",
    "{字幕表}",
    "回答只写一张表。不要解释。不要代码围栏。第一行必须是这一行，逗号分隔，不要多列：",
    "序号,说话人,是否存疑",
    "从 1 到 {句数}，每个序号正好一行，按序号从小到大。说话人写一个名字。拿不准时，是否存疑这一列只写存疑。拿得准时，是否存疑这一列留空。开口那一帧没有字幕的误检句，按上面补 3 写。",
};

// Built once on first use and kept for the life of the program, which is why
// whole_episode_instruction_template can hand out a view of it.
const std::string& instruction_template_text() {
    static const std::string text = [] {
        std::string out;
        for (auto line : kInstructionLines) {
            out += line;
            out += "\r\n";
        }
        return out;
    }();
    return text;
}

// A missing key, a value that is not a string and a blank string all give the same empty result,
// so callers cannot tell them apart.
std::string trimmed_string_field(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return std::string(core::trim_unicode(it->get_ref<const std::string&>()));
}

// The first of `keys` that holds a number.
std::optional<double> number_field(const Json& object, std::initializer_list<const char*> keys) {
    // A key whose value is not a number does not end the search: {"start": null, "start_s": 1.5}
    // gives 1.5.
    if (!object.is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = object.find(key);
        if (it != object.end() && it->is_number()) return it->get<double>();
    }
    return std::nullopt;
}

// Shortest fixed-notation text that reads back as the same number: 3, 0.1, 1.25.
std::string shortest_decimal(double value) {
    // 400 bytes hold any finite double in fixed notation: the largest has 309 digits before the
    // point, and the tiniest need fewer than 330 characters.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

}  // namespace

// The order is that of the shots and, inside a shot, of its dialogue array. Callers number and
// pair lines by this position, so an item with missing fields is still added rather than skipped.
std::vector<EpisodeDialogue> collect_episode_dialogues(const fs::path& work_dir) {
    std::vector<EpisodeDialogue> out;
    auto shots = core::read_json_checked(work_dir / "shot_annotations.json");
    if (!shots || !shots->is_array()) return out;
    for (const auto& shot : *shots) {
        if (!shot.is_object()) continue;
        auto lines = shot.find("dialogue");
        if (lines == shot.end() || !lines->is_array()) continue;
        const auto shot_id = trimmed_string_field(shot, "shot_id");
        const auto scene_id = trimmed_string_field(shot, "scene_id");
        for (std::size_t i = 0; i < lines->size(); ++i) {
            const auto& line = (*lines)[i];
            EpisodeDialogue d;
            d.start = number_field(line, {"start", "start_s"});
            d.end = number_field(line, {"end", "end_s"});
            d.dialogue_id = resolved_dialogue_id(line, shot_id, i);
            d.shot_id = shot_id;
            d.scene_id = scene_id;
            d.speaker = trimmed_string_field(line, "speaker");
            if (d.speaker.empty()) d.speaker = "[待确认]";
            d.text = trimmed_string_field(line, "text");
            out.push_back(std::move(d));
        }
    }
    // Sentences are paired with lines by position alone, so they are used only when both counts
    // agree. With 40 lines and 39 sentences there is no telling which one is missing, and every
    // later line could get its neighbour's times.
    auto sentences = core::read_json_checked(work_dir / "structured_data" / "sentences.json");
    if (sentences && sentences->is_array() && sentences->size() == out.size()) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto& sentence = (*sentences)[i];
            // Start and end are filled separately, and a time that came with the shot is kept.
            if (!out[i].start) out[i].start = number_field(sentence, {"start", "start_s"});
            if (!out[i].end) out[i].end = number_field(sentence, {"end", "end_s"});
        }
    }
    return out;
}

// One bad line rejects the whole episode: dropping it instead would shift the numbers of the lines
// after it.
std::optional<std::vector<llm::WholeEpisodeLine>> load_whole_episode_lines(const fs::path& work_dir) {
    const auto dialogues = collect_episode_dialogues(work_dir);
    if (dialogues.empty()) return std::nullopt;
    std::vector<llm::WholeEpisodeLine> lines;
    lines.reserve(dialogues.size());
    for (std::size_t p = 0; p < dialogues.size(); ++p) {
        const auto& d = dialogues[p];
        // Compared before rounding. A line from 3 to 3 is refused, while one from 1.001 to 1.004
        // passes and ends up with 1 in both columns.
        if (!d.start || !d.end || !(*d.start < *d.end)) return std::nullopt;
        llm::WholeEpisodeLine line;
        // Numbers start at 1, so the last index equals the line count that the instruction asks
        // the answer to reach.
        line.index = static_cast<std::uint32_t>(p + 1);
        line.start_s = core::round_half_away(*d.start, 2);
        line.end_s = core::round_half_away(*d.end, 2);
        std::string text = d.text;
        // A line break inside the text would split its table row in two. Each CR and each LF
        // becomes a space, so a CR LF pair leaves two.
        for (char& c : text) {
            if (c == '\r' || c == '\n') c = ' ';
        }
        line.text = std::string(core::trim_unicode(text));
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string_view whole_episode_instruction_template() { return instruction_template_text(); }

std::string subtitle_table_row(const llm::WholeEpisodeLine& line) {
    return fmt::format("{},{},{},{},{}\n", line.index, shortest_decimal(line.start_s), shortest_decimal(line.end_s),
                       line.text, line.voice_group ? std::to_string(*line.voice_group) : std::string());
}

std::string build_whole_episode_instruction(const std::vector<llm::WholeEpisodeLine>& lines) {
    std::string table;
    for (const auto& line : lines) table += subtitle_table_row(line);
    std::string text = instruction_template_text();
    // The placeholder is matched together with its CR LF because each row brings its own LF.
    // Replacing only the braces would leave an empty line after the table.
    constexpr std::string_view kTablePlaceholder = "{字幕表}\r\n";
    if (auto at = text.find(kTablePlaceholder); at != std::string::npos) text.replace(at, kTablePlaceholder.size(), table);
    constexpr std::string_view kCountPlaceholder = "{句数}";
    if (auto at = text.find(kCountPlaceholder); at != std::string::npos)
        text.replace(at, kCountPlaceholder.size(), std::to_string(lines.size()));
    return text;
}

std::string instruction_sha256(std::string_view text) { return core::sha256_hex(text); }

}  // namespace velmora::pipeline
