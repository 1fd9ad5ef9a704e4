/*
 * Checks the shot list as data: numbering, rounding to milliseconds, and the trip through
 * shots.json. Reading accepts a shot as an object or as an array of four values and is strict
 * about missing, repeated and mistyped fields. Writing always produces the object form, so a list
 * that is read and written again comes out normalised.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "velmora/media/shot.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using media::Shot;

TEST(Shot, IdsAndRounding) {
    // Four digits are a minimum width, not a limit, so sorting ids as text stops matching their
    // order after shot_9999.
    EXPECT_EQ(media::shot_id(1), "shot_0001");
    EXPECT_EQ(media::shot_id(12345), "shot_12345");
    EXPECT_EQ(media::round_ms(1.0005), 1.001);
    EXPECT_EQ(media::round_ms(2.4444), 2.444);
}

TEST(Shot, ReadFormsAndErrors) {
    struct Case {
        std::string element;
        std::string error;  // empty: reads as shot_0001 0..2.5
    };
    const Case cases[] = {
        {R"({"id":"shot_0001","start":0,"end":2.5,"duration":2.5,"note":"x"})", ""},
        {R"(["shot_0001",0,2.5,2.5])", ""},
        {R"(["shot_0001",0,2.5])", "struct Shot with 4 elements"},
        {R"(["shot_0001",0,2.5,2.5,1])", "invalid length 5"},
        {R"({"id":"shot_0001","start":0,"end":2.5})", "missing field `duration`"},
        {R"({"id":"shot_0001","id":"shot_0002","start":0,"end":2.5,"duration":2.5})", "duplicate field `id`"},
        {R"({"id":1,"start":0,"end":2.5,"duration":2.5})", "invalid type"},
        {R"("shot")", "expected struct Shot"},
    };
    const velmora::testsupport::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "shots.json";
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // read_shots opens the file.
        std::ofstream(path) << "[" << c.element << "]";
        auto shots = media::read_shots(path);
        if (c.error.empty()) {
            ASSERT_TRUE(shots) << c.element << " " << shots.error().display();
            EXPECT_EQ(shots->at(0), (Shot{"shot_0001", 0.0, 2.5, 2.5}));
        } else {
            ASSERT_FALSE(shots) << c.element;
            EXPECT_EQ(shots.error().kind, core::ErrorKind::Json);
            EXPECT_NE(shots.error().display().find(c.error), std::string::npos) << shots.error().display();
        }
    }
    ASSERT_TRUE(media::write_shots(dir / "out.json", {Shot{"shot_0001", 0.0, 2.5, 2.5}}));
    auto back = core::read_text_file(dir / "out.json");
    // Pins the exact bytes: field order, two-space indent, 0.0 for a whole number and no newline
    // at the end.
    EXPECT_EQ(*back, "[\n  {\n    \"id\": \"shot_0001\",\n    \"start\": 0.0,\n    \"end\": 2.5,\n    \"duration\": 2.5\n  }\n]");
}

TEST(Shot, ExtraKeysAreDroppedWhenTheListIsWrittenAgain) {
    const velmora::testsupport::TempDir dir;
    std::ofstream(dir / "shots.json") << R"([{"note":"x","duration":2.5,"end":2.5,"start":0,"id":"shot_0001"}])";
    auto shots = media::read_shots(dir / "shots.json");
    ASSERT_TRUE(shots);
    // Writes over the file just read. The note has no place in a Shot and is lost here, and the
    // fields return to their fixed order.
    ASSERT_TRUE(media::write_shots(dir / "shots.json", *shots));
    auto back = core::read_json_checked(dir / "shots.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, core::Json::parse(R"([{"id":"shot_0001","start":0.0,"end":2.5,"duration":2.5}])"));
    ASSERT_TRUE(media::write_shots(dir / "empty.json", {}));
    EXPECT_EQ(*core::read_text_file(dir / "empty.json"), "[]");
}
