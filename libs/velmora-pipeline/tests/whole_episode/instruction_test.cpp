/*
 * Checks the text sent out for a whole episode and the numbered lines it is built from. Dialogue
 * is collected from the shot annotations, missing times are filled from the sentence list, and the
 * result is rounded and numbered; each line then becomes a table row inside the rules template.
 * The template is pinned by size and digest, and the filled text by a golden file. Episodes
 * without usable lines or times must give no lines at all.
 */
#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;
namespace fs = std::filesystem;

namespace {

const fs::path kInstructionGoldenDir = fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-pipeline/tests/whole_episode/golden";

// A missing file turns into a marker with its name, so the failed comparison says which golden
// file to look for.
std::string instruction_golden(const char* name) {
    auto bytes = core::read_file_bytes(kInstructionGoldenDir / name);
    return bytes ? *bytes : std::string("<missing golden ") + name + ">";
}

// Takes the times before the text, unlike the struct, whose order is index, text, start, end,
// group.
llm::WholeEpisodeLine line(std::uint32_t index, double start, double end, std::string text,
                           std::optional<std::uint32_t> group = std::nullopt) {
    return llm::WholeEpisodeLine{index, std::move(text), start, end, group};
}

}  // namespace

// The template is stored with CRLF line ends, while the rules digest is taken over the same text
// with LF. Editing the rules therefore means updating the size, the line count and the digest
// constant together.
TEST(WholeEpisodeInstruction, StoredTemplateIsTheVersionedRules) {
    const auto text = whole_episode_instruction_template();
    EXPECT_EQ(text.size(), 2967u);
    std::string lf;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto crlf = text.find("\r\n", at);
        // Has to stop the test here: npos + 2 wraps round to 1, and the loop would start over
        // without end. It also requires the last line to end in CRLF.
        ASSERT_NE(crlf, std::string_view::npos);
        lf.append(text.substr(at, crlf - at)).push_back('\n');
        at = crlf + 2;
        ++lines;
    }
    EXPECT_EQ(lines, 29u);
    EXPECT_EQ(lf.find('\r'), std::string::npos);
    EXPECT_EQ(core::sha256_hex(lf), kWholeEpisodeRulesSha256);
}

// Times use the shortest decimal form, so 12.0 prints as 12 and 1234567.89 gets no exponent. A
// missing group leaves the final comma in place, and a comma in the text is not quoted.
TEST(WholeEpisodeInstruction, TableRows) {
    EXPECT_EQ(subtitle_table_row(line(3, 1.5, 2, "好的")), "3,1.5,2,好的,\n");
    EXPECT_EQ(subtitle_table_row(line(3, 1.5, 2, "好的", 2)), "3,1.5,2,好的,2\n");
    EXPECT_EQ(subtitle_table_row(line(1, 12.0, 12.35, "a,b")), "1,12,12.35,a,b,\n");
    EXPECT_EQ(subtitle_table_row(line(7, 0.1, 1234567.89, "")), "7,0.1,1234567.89,,\n");
}

TEST(WholeEpisodeInstruction, FilledInstructionMatchesGolden) {
    // Group 0 is a real group and prints as 0; only an absent group prints as nothing.
    const std::vector<llm::WholeEpisodeLine> lines = {line(1, 0, 1.25, "你来了"), line(2, 1.5, 2, "嗯，来了", 0),
                                                      line(3, 12, 13.1, "坐吧", 1)};
    const auto filled = build_whole_episode_instruction(lines);
    EXPECT_EQ(filled, instruction_golden("instruction_3_lines.txt"));
    // The header keeps the template's CRLF while the inserted rows end in LF, so the filled text
    // mixes both.
    EXPECT_NE(filled.find("序号,开始秒,结束秒,字幕原文,声音组\r\n1,0,1.25,你来了,\n2,1.5,2,嗯，来了,0\n3,12,13.1,坐吧,1\n回答只写"),
              std::string::npos);
    EXPECT_NE(filled.find("从 1 到 3，"), std::string::npos);
    // The digest covers the filled text as it stands, with no change of line ends.
    EXPECT_EQ(instruction_sha256(filled), core::sha256_hex(filled));
}

TEST(WholeEpisodeLines, NumberedRoundedAndFilledFromSentences) {
    WorkDir work;
    // The second shot has a number as its id and a string as its dialogue, and adds no lines.
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": " S1 ", "scene_id": "A", "dialogue": [
            {"speaker": " 林晚 ", "text": " 第一\r\n行 ", "start": 1.004, "end": 1.006},
            {"speaker": "  ", "text": "二", "start_s": 2.345, "end": "x"}]},
        {"shot_id": 5, "dialogue": "none"},
        {"shot_id": "S2", "dialogue": [{"dialogue_id": " own ", "text": "三"}]}])"));
    work.write_json("structured_data/sentences.json", Json::parse(R"([
        {"start": 9, "end": 9.5}, {"start": 9, "end_s": 2.995}, {"start_s": -0.005, "end": 3.1}])"));
    auto dialogues = collect_episode_dialogues(work.path());
    ASSERT_EQ(dialogues.size(), 3u);
    // Collected entries keep exact times and inner line breaks; only the outer blanks are trimmed.
    EXPECT_EQ(dialogues[0], (EpisodeDialogue{1.004, 1.006, "d_S1_000", "S1", "A", "林晚", "第一\r\n行"}));
    EXPECT_EQ(dialogues[1], (EpisodeDialogue{2.345, 2.995, "d_S1_001", "S1", "A", "[待确认]", "二"}));
    EXPECT_EQ(dialogues[2], (EpisodeDialogue{-0.005, 3.1, "own", "S2", "", "[待确认]", "三"}));

    auto lines = load_whole_episode_lines(work.path());
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0].index, 1u);
    // Rounding to two decimals and replacing line breaks happen when the lines are loaded: 1.004
    // becomes 1.0, 1.006 becomes 1.01, and CR and LF each become one space.
    EXPECT_EQ((*lines)[0].start_s, 1.0);
    EXPECT_EQ((*lines)[0].end_s, 1.01);
    EXPECT_EQ((*lines)[0].text, "第一  行");
    EXPECT_EQ((*lines)[1].start_s, 2.35);  // halves away from zero
    EXPECT_EQ((*lines)[1].end_s, 3.0);
    EXPECT_EQ((*lines)[2].start_s, -0.01);
    EXPECT_FALSE((*lines)[2].voice_group.has_value());

    // One sentence short: no times from them, and the untimed line spoils the episode.
    work.write_json("structured_data/sentences.json", Json::parse(R"([{"start": 9, "end": 9.5}])"));
    EXPECT_FALSE(load_whole_episode_lines(work.path()).has_value());
}

TEST(WholeEpisodeLines, UnusableEpisodes) {
    WorkDir work;
    EXPECT_FALSE(load_whole_episode_lines(work.path()).has_value());
    work.write_json("shot_annotations.json", Json::parse(R"([{"shot_id": "S", "dialogue": []}])"));
    EXPECT_FALSE(load_whole_episode_lines(work.path()).has_value());
    work.write_json("shot_annotations.json",
                    Json::parse(R"([{"shot_id": "S", "dialogue": [{"text": "a", "start": 2, "end": 2}]}])"));
    // A line that ends where it starts has no length and makes the episode unusable.
    EXPECT_FALSE(load_whole_episode_lines(work.path()).has_value());
    work.write_text("shot_annotations.json", "{");
    // Unparsable annotations count as no dialogue rather than as an error.
    EXPECT_TRUE(collect_episode_dialogues(work.path()).empty());
}
