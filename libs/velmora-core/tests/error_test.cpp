/*
 * Pins the text display() builds for errors from each factory used here, and checks that errno
 * values keep a kind callers can test.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "velmora/core/error.hpp"

using namespace velmora::core;

TEST(VelmoraError, DisplayTemplates) {
    struct Case {
        VelmoraError err;
        std::string expected;
    };
    // An absent exit code prints as None and a present one as Some(n); plain messages get no
    // prefix, so an empty one displays as an empty string.
    const Case cases[] = {
        {VelmoraError::command_failed("ffmpeg -i x", 1), "command failed: ffmpeg -i x exited with Some(1)"},
        {VelmoraError::command_failed("ffmpeg -i x", std::nullopt), "command failed: ffmpeg -i x exited with None"},
        {VelmoraError::command_failed("t", 2), "command failed: t exited with Some(2)"},
        {VelmoraError::message(""), ""},
        {VelmoraError::message("pipeline locked by pid 7 for x"), "pipeline locked by pid 7 for x"},
        {VelmoraError::invalid_layout("engine root has no parent"), "invalid project layout: engine root has no parent"},
        {VelmoraError::json_error("/a/b.json", "expected value at line 1 column 1"),
         "JSON error at /a/b.json: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.expected);
}

TEST(VelmoraError, IoKeepsKindAndShowsPathFirst) {
    const auto missing = VelmoraError::from_errno("/no/such", ENOENT);
    EXPECT_TRUE(missing.is_not_found());
    // rfind from position 0 can match only at the start, so the wording after the path stays
    // unchecked.
    EXPECT_EQ(missing.display().rfind("I/O error at /no/such: ", 0), 0u);
    const auto denied = VelmoraError::from_errno("/x", EACCES);
    EXPECT_FALSE(denied.is_not_found());
    EXPECT_EQ(denied.io.kind, IoKind::PermissionDenied);
}

TEST(VelmoraError, NonUnicodePathShownWithReplacement) {
    const auto e = VelmoraError::from_errno(std::string("/tmp/a\xff"), ENOENT);
    // Byte 0xff never occurs in valid UTF-8, so the shown path must carry U+FFFD (EF BF BD) in its
    // place.
    EXPECT_NE(e.display().find("/tmp/a\xEF\xBF\xBD: "), std::string::npos);
}
