/*
 * Checks the .env line grammar, the precedence rules for loading, and the exact bytes left by a
 * rewrite. Files are made in a TempDir for each test. The loading test changes the real
 * environment of the test process and does not put it back, so it sets or unsets the variables it
 * reads before loading.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "velmora/config/env_file.hpp"
#include "velmora/core/env.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora::config;
namespace core = velmora::core;

namespace {

using velmora::testsupport::read_file;
using velmora::testsupport::TempDir;
using velmora::testsupport::write_file;

}  // namespace

// has_value is asserted first, because the fields of got and of the expected pair can only be read
// when both exist.
TEST(EnvLine, Grammar) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> parsed;
    };
    // The cases fix the edges: a lone or mismatched quote stays, "export" becomes part of the key,
    // and the ideographic space U+3000 is trimmed like a blank.
    const Case cases[] = {
        {"\xEF\xBB\xBFKEY=1", std::pair{"KEY", "1"}},
        {"   # comment", std::nullopt},
        {"  KEY  =  'a b'  ", std::pair{"KEY", "a b"}},
        {"K=\"a'", std::pair{"K", "\"a'"}},
        {"K=\"", std::pair{"K", "\""}},
        {"K=''", std::pair{"K", ""}},
        {"=x", std::nullopt},
        {"NOEQ", std::nullopt},
        {"K=", std::pair{"K", ""}},
        {"K=a#b", std::pair{"K", "a#b"}},
        {"export K=1", std::pair{"export K", "1"}},
        {"\u3000K\u3000=\u3000v\u3000", std::pair{"K", "v"}},
    };
    for (const auto& c : cases) {
        const auto got = parse_env_line(c.line);
        ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.line;
        if (got) {
            EXPECT_EQ(got->key, c.parsed->first) << c.line;
            EXPECT_EQ(got->value, c.parsed->second) << c.line;
        }
    }
}

// The starting state covers a set variable, a blank one, a credential and two unset ones. VT_KEEP
// stays x against both files, while OPENAI_API_KEY ends as main-key because only the main file may
// override it.
TEST(LoadEnv, OnlyUnsetOrBlankUnlessCredentialOverride) {
    TempDir dir;
    // The CR after VT_KEEP=y exercises CRLF splitting next to plain LF lines.
    write_file(dir.path() / "main.env", "VT_KEEP=y\r\nVT_BLANK=y\nOPENAI_API_KEY=main-key\nVT_DUP=\nVT_DUP=second\n");
    write_file(dir.path() / "second.env", "VT_FROM_SECOND=s\nOPENAI_API_KEY=second-key\nVT_KEEP=z\n");
    core::env_set("VT_KEEP", "x");
    core::env_set("VT_BLANK", "  ");
    core::env_set("OPENAI_API_KEY", "env-key");
    core::env_unset("VT_FROM_SECOND");
    core::env_unset("VT_DUP");
    ASSERT_TRUE(load_env_files(dir.path() / "main.env", dir.path() / "second.env"));
    EXPECT_EQ(core::env_text("VT_KEEP"), "x");
    EXPECT_EQ(core::env_text("VT_BLANK"), "y");
    EXPECT_EQ(core::env_text("OPENAI_API_KEY"), "main-key");
    EXPECT_EQ(core::env_text("VT_FROM_SECOND"), "s");
    EXPECT_EQ(core::env_text("VT_DUP"), "second");  // blank first value replaced by a later one

    EXPECT_TRUE(load_env_file(dir.path() / "missing.env", true));
    // A folder passes the existence check but can't be read as text, so loading reports an error,
    // unlike the missing file above.
    fs::create_directories(dir.path() / "folder.env");
    EXPECT_FALSE(load_env_file(dir.path() / "folder.env", false));
    // The byte 0xFF never occurs in valid UTF-8, so the read itself fails and A is not set.
    write_file(dir.path() / "bad.env", "A=\xff\n");
    auto bad = load_env_file(dir.path() / "bad.env", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().io.kind, core::IoKind::InvalidData);
}

// Compares whole files, so comments, blank lines and lines without '=' must come through
// unchanged, inner and trailing spaces included.
TEST(UpsertEnv, ByteExactRewrites) {
    TempDir dir;
    struct Case {
        std::string before;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string after;
    };
    // In order: replace in place and append, collapse duplicate lines, turn CRLF into LF, and lose
    // the byte order mark on a rewritten line while the first of two equal keys wins.
    const Case cases[] = {
        {"# c\nA=1\n\nB=2\n", {{"B", "3"}, {"C", "4"}}, "# c\nA=1\n\nB=3\nC=4\n"},
        {"B=1\nB=1\n", {{"B", "2"}}, "B=2\n"},
        {"A=1\r\nB=2\r\n", {{"A", "9"}}, "A=9\nB=2\n"},
        {"\xEF\xBB\xBFTOKEN=old\n  # keep  \nnoeq\n", {{"TOKEN", "new"}, {"TOKEN", "ignored"}},
         "TOKEN=new\n  # keep  \nnoeq\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path = dir.path() / ("case" + std::to_string(i++) + ".env");
        write_file(path, c.before);
        ASSERT_TRUE(upsert_env_file(path, c.pairs));
        EXPECT_EQ(read_file(path), c.after) << c.before;
        // Only the owner may read or write the result, although write_file created the file
        // beforehand.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Neither the folders nor the file exist yet; pairs are then written in the order given.
    const auto fresh = dir.path() / "new" / "deeper" / ".env";
    ASSERT_TRUE(upsert_env_file(fresh, {{"VELMORA_PROXY_URL", "http://127.0.0.1:1"}, {"VELMORA_USER_TOKEN", "t"}}));
    EXPECT_EQ(read_file(fresh), "VELMORA_PROXY_URL=http://127.0.0.1:1\nVELMORA_USER_TOKEN=t\n");
}

// A line break inside a value would add a second assignment to the file, as "t\nEVIL=1" shows. The
// final read proves that none of the refused calls changed it.
TEST(UpsertEnv, RefusesLineBreaksAndKeepsFile) {
    TempDir dir;
    const auto path = dir.path() / ".env";
    write_file(path, "A=1\n");
    // The explicit length 3 keeps the NUL and the b after it; without it the string would end at
    // "a".
    for (std::string value : {std::string("t\nEVIL=1"), std::string("t\r"), std::string("a\0b", 3)}) {
        auto r = upsert_env_file(path, {{"VELMORA_USER_TOKEN", value}});
        EXPECT_FALSE(r);
    }
    EXPECT_FALSE(upsert_env_file(path, {{"A=B", "x"}}));
    EXPECT_EQ(read_file(path), "A=1\n");
}
