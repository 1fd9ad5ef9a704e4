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
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.text;
}
