/*
 * Turns progress.json documents into the one-line text shown to a user and compares the result
 * with exact strings. Most cases take the whole path: a document is written to a temp folder,
 * read_progress parses it, and format_progress_line renders the outcome. The reader has three
 * outcomes that callers must keep apart: a snapshot, success without a snapshot, and an error.
 * Non-finite numbers skip the file and go straight to the formatter.
 */
#include "velmora/runtime/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime_test_support.hpp"

using namespace velmora::runtime;
using namespace velmora::runtime::testing;

namespace {

// An error also ends up as the no-data line, so the EXPECT_TRUE is what tells a failed read from a
// document without a snapshot.
std::string line_for(const std::string& doc) {
    TempDir dir;
    write_file(dir.path() / "progress.json", doc);
    auto snap = read_progress(dir.path());
    EXPECT_TRUE(snap) << snap.error().display();
    return format_progress_line(snap ? *snap : std::nullopt);
}

}  // namespace

TEST(Progress, LinesFromDocuments) {
    // The braces are left off so that a case can append fields, repeat a key or wrap the same text
    // in brackets.
    const std::string base = R"("stage": "s", "pct": 5, "elapsed_seconds": 1, "metadata": {})";
    struct Case {
        std::string doc, line;
    };
    // The eta is given in seconds and shown in minutes, so 90 becomes 1.5. An eta of zero, below
    // zero or null adds no part, while a speed of 0 is still shown. The speed -1.005 prints as
    // -1.00 because the nearest double lies slightly closer to zero than the decimal text. A large
    // percentage such as 1e21 is written out in full, without an exponent.
    const Case cases[] = {
        {R"({"stage": "理解画面", "pct": 52, "elapsed_seconds": 10.5, "eta_seconds": 90, "speed_factor": 1.5,
             "metadata": {"batch": 3}})",
         "理解画面 52.0% | 还需 1.5 分钟 | 1.50x 实时速度"},
        {"{" + base + "}", "s 5.0%"},
        {"{" + base + R"(, "eta_seconds": 30})", "s 5.0% | 还需 0.5 分钟"},
        {"{" + base + R"(, "eta_seconds": 0})", "s 5.0%"},
        {"{" + base + R"(, "eta_seconds": -5})", "s 5.0%"},
        {"{" + base + R"(, "eta_seconds": null, "speed_factor": null})", "s 5.0%"},
        {"{" + base + R"(, "speed_factor": 0})", "s 5.0% | 0.00x 实时速度"},
        {"{" + base + R"(, "speed_factor": -1.005, "extra": [1]})", "s 5.0% | -1.00x 实时速度"},
        {R"({"stage": "", "pct": 5, "elapsed_seconds": 1, "metadata": {}})", " 5.0%"},
        {R"({"stage": "镜头切分", "pct": 37.5, "elapsed_seconds": 1, "metadata": {}, "total_seconds": 600,
             "current_position_seconds": 225})", "镜头切分 37.5%"},
        {R"({"stage": "s", "pct": 1e21, "elapsed_seconds": 1, "metadata": {}})", "s 1000000000000000000000.0%"},
        // Documents that hold no snapshot.
        {"", "(无进度数据)"},
        {"not json", "(无进度数据)"},
        {R"({"stage": "s", "pct": 5, "elapsed_seconds": 1})", "(无进度数据)"},
        {R"({"stage": "s", "pct": 5, "elapsed_seconds": 1, "metadata": null})", "(无进度数据)"},
        {R"({"stage": "s", "pct": "5", "elapsed_seconds": 1, "metadata": {}})", "(无进度数据)"},
        {R"({"pct": 5, "elapsed_seconds": 1, "metadata": {}})", "(无进度数据)"},
        {"{" + base + R"(, "eta_seconds": "soon"})", "(无进度数据)"},
        {"{" + base + R"(, "stage": "t"})", "(无进度数据)"},  // duplicated key
        {"[" + base + "]", "(无进度数据)"},
    };
    for (const auto& c : cases) EXPECT_EQ(line_for(c.doc), c.line) << c.doc;
}

TEST(Progress, NonFiniteNumbersAreSpelledOut) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ProgressSnapshot s;
    s.stage = "x";
    s.pct = nan;
    s.eta_seconds = inf;
    s.speed_factor = -inf;
    // Infinity is greater than 0 and stays infinite when converted to minutes, so the eta part
    // appears.
    EXPECT_EQ(format_progress_line(s), "x NaN% | 还需 inf 分钟 | -infx 实时速度");
    s.pct = inf;
    s.eta_seconds = nan;  // not greater than 0: no part
    s.speed_factor = nan;
    EXPECT_EQ(format_progress_line(s), "x inf% | NaNx 实时速度");
    EXPECT_EQ(format_progress_line(std::nullopt), "(无进度数据)");
}

TEST(Progress, MissingFileIsNothingButUnreadableTextIsAnError) {
    TempDir dir;
    auto none = read_progress(dir.path());
    ASSERT_TRUE(none);
    // The outer result says that the read succeeded, the inner optional that there was nothing to
    // read.
    EXPECT_FALSE(*none);
    auto no_dir = read_progress(dir.path() / "absent");
    ASSERT_TRUE(no_dir);
    EXPECT_FALSE(*no_dir);

    // A folder under the file's name exists but cannot be read as a file, so it must not pass for
    // a missing one.
    fs::create_directories(dir.path() / "folder" / "progress.json");
    auto folder = read_progress(dir.path() / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, velmora::core::ErrorKind::Io);
    EXPECT_EQ(folder.error().path, dir.path() / "folder" / "progress.json");

    // The byte 0xff never occurs in valid UTF-8. Such text is an error, unlike "not json" above,
    // which is readable text and counts as no data.
    write_file(dir.path() / "bytes" / "progress.json", "{\"stage\": \"\xff\"}");
    auto bytes = read_progress(dir.path() / "bytes");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().io.kind, velmora::core::IoKind::InvalidData);
}
