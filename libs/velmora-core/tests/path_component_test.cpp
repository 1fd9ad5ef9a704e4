/*
 * Checks that a name is accepted only if it can stand as a single path component, with both slash
 * kinds, control characters and the dot names refused.
 */
#include <gtest/gtest.h>

#include "velmora/core/path_component.hpp"

using velmora::core::check_path_component;

TEST(PathComponent, PlainNamesPassOthersAreRefused) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Only a whole name of one or two dots is refused, so "..a" passes. The bytes C2 85 are
    // U+0085, a control character outside ASCII.
    const Case cases[] = {
        {"r1", true},       {"1765000000-42", true}, {"..a", true},  {"镜头一", true}, {"a b", true},
        {"", false},        {".", false},            {"..", false},  {"a/b", false},  {"/a", false},
        {"a\\b", false},    {"a\nb", false},         {"\t", false},  {"a\x7f", false}, {"a\xc2\x85", false},
    };
    for (const auto& c : cases) {
        auto checked = check_path_component(c.name, "run id");
        EXPECT_EQ(checked.has_value(), c.ok) << c.name;
        if (!checked) EXPECT_EQ(checked.error().display().rfind("invalid run id: \"", 0), 0u) << checked.error().display();
    }
    EXPECT_EQ(check_path_component("a\nb", "run id").error().display().find('\n'), std::string::npos);
}
