/*
 * Covers a start request's path from JSON text to a reserved task. read_start_request_text judges
 * only shape and types, so a hold of -5 passes it; check_start_request then rejects values that
 * make no sense, and validate_roster_json does the same for the roster text. reserve_start takes
 * the one slot in ProcessState and saves the normalised roster under the data folder, giving the
 * slot back if that save fails. Most user-facing messages are compared word for word, so rewording
 * one breaks these tests.
 */
#include "velmora/desktop/jobs/start_request.hpp"

#include <gtest/gtest.h>

#include "velmora/core/json.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

TEST(StartRequestReader, ObjectsAndArrays) {
    const auto obj = read_start_request_text(
        R"({"videoPath":"/v/a.mp4","outputRoot":"/o","expectedHoldCredits":12,"durationSeconds":3,"extra":1})");
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(obj->video_path, "/v/a.mp4");
    EXPECT_EQ(obj->expected_hold_credits, 12);
    // A whole number is fine for the duration, while the credits refuse a fraction such as 2.5.
    EXPECT_EQ(obj->duration_seconds, 3.0);
    EXPECT_FALSE(obj->characters_json);
    // The array form goes by position: video, output root, credits, seconds, then an optional
    // roster.
    const auto arr = read_start_request_text(R"(["/v/a.mp4","/o",-5,2.5,"{}"])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->expected_hold_credits, -5);
    // The roster stays raw text here; "{}" is passed on without being judged as a roster.
    EXPECT_EQ(arr->characters_json, "{}");
    // A null in the fifth place counts as no roster, the same as leaving the key out.
    EXPECT_FALSE(read_start_request_text(R"(["/v/a.mp4","/o",1,2.5,null])")->characters_json);

    // Each row pairs a bad request with the field its error must name, or "request" when the whole
    // shape is wrong: a repeated key, three or six array items, a bare string. Credits must be
    // written as an integer, so 1e3 is refused although it equals 1000. With both credits and
    // duration missing, the credits are named.
    struct Refused {
        const char* json;
        const char* names;  // a word the error must hold
    } refused[] = {
        {R"({"outputRoot":"/o","durationSeconds":1})", "videoPath"},
        {R"({"videoPath":"/v","durationSeconds":1})", "outputRoot"},
        {R"({"videoPath":"/v","outputRoot":"/o"})", "expectedHoldCredits"},
        {R"({"videoPath":"/v","outputRoot":"/o","expectedHoldCredits":1})", "durationSeconds"},
        {R"({"videoPath":"/v","outputRoot":"/o","expectedHoldCredits":2.5,"durationSeconds":1})", "expectedHoldCredits"},
        {R"({"videoPath":"/v","outputRoot":"/o","expectedHoldCredits":1e3,"durationSeconds":1})", "expectedHoldCredits"},
        {R"({"videoPath":"/v","outputRoot":"/o","expectedHoldCredits":9223372036854775808,"durationSeconds":1})",
         "expectedHoldCredits"},
        {R"({"videoPath":"/v","videoPath":"/w","outputRoot":"/o","expectedHoldCredits":1,"durationSeconds":1})", "request"},
        {R"({"videoPath":1,"outputRoot":"/o","expectedHoldCredits":1,"durationSeconds":1})", "videoPath"},
        {R"({"videoPath":"/v","outputRoot":"/o","expectedHoldCredits":1,"durationSeconds":1,"charactersJson":3})",
         "charactersJson"},
        {R"(["/v","/o",1])", "request"},
        {R"(["/v","/o",1,1,null,6])", "request"},
        {R"("text")", "request"},
    };
    for (const auto& r : refused) {
        const auto got = read_start_request_text(r.json);
        ASSERT_FALSE(got) << r.json;
        EXPECT_NE(got.error().find(r.names), std::string::npos) << got.error();
        EXPECT_NE(got.error().find("start_processing"), std::string::npos) << got.error();
    }
    // The largest accepted value, one below the 9223372036854775808 refused above. A double cannot
    // hold it exactly, so reading credits through one would fail here.
    EXPECT_EQ(read_start_request_text(R"(["/v","/o",9223372036854775807,1])")->expected_hold_credits, INT64_MAX);
}

TEST(StartChecks, InOrder) {
    const double nan = std::nan("");
    // Rows with several faults fix the order of the checks: {0, 0, ""} is wrong in all three
    // values yet reports the duration, and {1, 0, ""} reports the hold before the roster. NaN has
    // a row because every ordered comparison with it is false, so a plain "<= 0" test would let it
    // through.
    struct Case {
        double duration;
        std::int64_t hold;
        std::optional<std::string> roster;
        // The exact message expected; empty means only the roster prefix is checked, and "-" means
        // the request passes.
        std::string error;
    } cases[] = {
        {0, 0, "", "视频时长无效，请重新选择视频"},
        {-1, 5, std::nullopt, "视频时长无效，请重新选择视频"},
        {nan, 5, std::nullopt, "视频时长无效，请重新选择视频"},
        {1, 0, "", "积分确认金额无效，请重新估算"},
        {1, -3, std::nullopt, "积分确认金额无效，请重新估算"},
        {1, 1, "", "人物表不合格：内容为空"},
        {1, 1, " \u3000\n", "人物表不合格：内容为空"},
        {1, 1, "[]", ""},  // the validator's own text
        {1, 1, std::nullopt, "-"},
    };
    for (const auto& c : cases) {
        // Filled by position, with the hold before the duration, the reverse of Case.
        const auto got = check_start_request({"/v/a.mp4", "/o", c.hold, c.duration, c.roster});
        if (c.error == "-") {
            ASSERT_TRUE(got);
            // Passing without a roster gives a success that holds an empty optional, not an error.
            EXPECT_FALSE(*got);
        } else {
            ASSERT_FALSE(got);
            if (c.error.empty())
                EXPECT_TRUE(got.error().starts_with("人物表不合格：")) << got.error();
            else
                EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(RosterJson, ReaderErrorNamesLineAndColumn) {
    const auto got = validate_roster_json("{");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("人物表不合格：不是合法的 JSON（")) << got.error();
    EXPECT_TRUE(got.error().ends_with("）"));
    EXPECT_NE(got.error().find("line 1"), std::string::npos) << got.error();
    // This one parses but is still refused, so the prefix covers faults of content as well as of
    // syntax.
    EXPECT_TRUE(validate_roster_json(R"({"characters":[],"extra":1})").error().starts_with("人物表不合格："));
}

TEST(RosterSave, ReserveThenSaveTheNormalisedDocument) {
    testsupport::TempDir tmp;
    const fs::path data = tmp / "data";
    ProcessState state;
    // The padding around the document and the name, and the repeated alias, make the raw text
    // differ from its normalised form, so saving the input as it came would fail the comparison
    // below.
    const StartRequest req{"/v/ep1.mp4", "/o", 10, 60, R"(  {"characters":[{"name":" 林夏 ","aliases":["夏夏","夏夏"]}]} )"};
    const auto started = reserve_start(state, req, data);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->roster_path);
    EXPECT_EQ(*started->roster_path, data / "roster" / (started->task.task_id + ".characters.json"));
    const auto expected = validate_roster_json(*req.characters_json).value();
    EXPECT_EQ(testsupport::read_file(*started->roster_path), core::to_json_pretty(expected));
    EXPECT_EQ(expected["characters"][0]["name"], "林夏");

    // Another task while this one holds the slot: checked, refused, nothing written.
    const auto busy = reserve_start(state, req, data);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "已有任务正在处理");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data / "roster")) ++files;
    EXPECT_EQ(files, 1u);

    // A save that fails frees the slot again.
    EXPECT_TRUE(state.release(started->task.task_id)) << "freed by this call";
    EXPECT_FALSE(state.release(started->task.task_id)) << "and only once";
    // A plain file in the data folder's place makes creating the roster folder below it fail. The
    // slot had to be released first, or the call would answer that a task is already running.
    testsupport::write_file(tmp / "blocked", "a file where the data folder should be");
    EXPECT_EQ(reserve_start(state, req, tmp / "blocked").error(), "无法创建人物表目录，请重试");
    EXPECT_EQ(state.current_task(), std::nullopt);
    // A directory already sitting at the roster's own file name lets the folder step succeed and
    // makes the write itself fail.
    fs::create_directories(tmp / "d2" / "roster" / "session-x.characters.json");
    EXPECT_EQ(save_task_roster(tmp / "d2", "session-x", expected).error(), "无法保存人物表，请重试");
    // The task id becomes part of a file name, so an empty one, a separator, ".." or a space is
    // refused.
    for (const char* bad : {"", "a/b", "..", "a b"})
        EXPECT_EQ(save_task_roster(data, bad, expected).error(), "任务编号异常，无法保存人物表");
    // The length limit from both sides: 129 characters are refused, 128 are saved.
    EXPECT_FALSE(save_task_roster(data, std::string(129, 'a'), expected));
    EXPECT_TRUE(save_task_roster(data, std::string(128, 'a'), expected));
}

}  // namespace
}  // namespace velmora::desktop
