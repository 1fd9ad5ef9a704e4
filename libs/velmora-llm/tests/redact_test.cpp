#include <gtest/gtest.h>

#include "../src/redact.hpp"

using velmora::llm::redact_secrets;

TEST(RedactSecrets, WholeAndCutOffSecrets) {
    struct Case {
        std::string text;
        std::vector<std::string_view> secrets;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"bad key sk-abcdef123456 here", {"sk-abcdef123456"}, "bad key [redacted] here"},
        {"token red in [x]", {"red"}, "token [redacted] in [x]"},
        // The body was cut inside the secret: its leading piece is hidden as well.
        {"echo: sk-abcdef12", {"sk-abcdef123456"}, "echo: [redacted]"},
        // Pieces shorter than four characters carry nothing worth hiding.
        {"value sk-", {"sk-abcdef123456"}, "value sk-"},
        {"nothing here", {"sk-abcdef123456", ""}, "nothing here"},
        // Echoed inside JSON with ASCII escapes, mixed, or in a URL.
        {R"({"token":"\u0074\u006F\u006b-42xy"})", {"tok-42xy"}, R"({"token":"[redacted]"})"},
        {R"({"token":"t\u006fk-42xy"})", {"tok-42xy"}, R"({"token":"[redacted]"})"},
        {"GET /x?token=tok%2D42xy&y=1", {"tok-42xy"}, "GET /x?token=[redacted]&y=1"},
        // Cut inside an escaped spelling.
        {R"(echo: "\u0074\u006f\u006b\u002d\u00)", {"tok-42xy"}, "echo: \"[redacted]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.text;
}
