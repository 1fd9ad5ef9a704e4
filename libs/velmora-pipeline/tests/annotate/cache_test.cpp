/*
 * Fixes how a cache key is derived from a prompt, a batch and the settings, and how many tokens a
 * request is estimated to take. The key is the SHA-256 of a compact JSON document, so one test
 * spells that document out, and others edit single inputs and watch whether the key moves. An
 * input that shapes the answer but leaves the key alone would let a stale answer be reused.
 */
#include <gtest/gtest.h>

#include "velmora/core/digest.hpp"
#include "velmora/pipeline/annotate/cache.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

// extra and speaker are there to be left out of the key, and the folder need not exist for a key
// to be computed.
AnnotateBatch sample_batch() {
    AnnotateBatch b;
    b.shots = {Json::parse(R"({"shot_id":"1","start":0,"end":2.5,"duration":2.5,"extra":"ignored",
                              "dialogues":[{"text":"你好","start":0.5,"end":1,"speaker":"ignored"}]})")};
    b.keyframes_dir = "/nowhere";
    return b;
}

}  // namespace

TEST(AnnotateCacheKey, HashesTheExactCompactDocument) {
    // Keys are sorted and numbers keep their form, 0 beside 2.5. A shot without a split marker
    // still has virtual_split_from, as null. Default settings appear literally, so changing one of
    // them changes the keys.
    const std::string doc =
        R"({"base_url":"","batch":[{"dialogues":[{"end":1,"start":0.5,"text":"你好"}],"duration":2.5,"end":2.5,)"
        R"("shot_id":"1","start":0,"virtual_split_from":null}],"characters":[],"image_detail":"low",)"
        R"("model":"gemini-3-flash-preview","prompt":"P","provider":"gemini"})";
    const std::string key = annotate_cache_key("P", sample_batch(), AnnotateSettings{});
    EXPECT_EQ(key, core::sha256_hex(doc));
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AnnotateCacheKey, WhatChangesTheKey) {
    const AnnotateSettings settings;
    const std::string base = annotate_cache_key("P", sample_batch(), settings);
    EXPECT_EQ(annotate_cache_key("P", sample_batch(), settings), base);

    struct Case {
        const char* what;
        bool changes;
        std::function<void(std::string&, AnnotateBatch&, AnnotateSettings&)> edit;
    };
    // The edits marked false leave the hashed document as it was: the stray line, for instance, is
    // skipped, not hashed as an empty one. 0 and 0.0 are written differently, so the number form
    // counts, and an empty context object differs from no context.
    const Case cases[] = {
        {"one character of a line", true, [](auto&, auto& b, auto&) { b.shots[0]["dialogues"][0]["text"] = "你们"; }},
        {"model", true, [](auto&, auto&, auto& s) { s.model = "other"; }},
        {"image detail", true, [](auto&, auto&, auto& s) { s.image_detail = "high"; }},
        {"provider", true, [](auto&, auto&, auto& s) { s.provider = "openai"; }},
        {"base url", true, [](auto&, auto&, auto& s) { s.base_url = "http://127.0.0.1:1"; }},
        {"prompt", true, [](auto& p, auto&, auto&) { p = "P2"; }},
        {"integer start as float", true, [](auto&, auto& b, auto&) { b.shots[0]["start"] = 0.0; }},
        {"split marker", true, [](auto&, auto& b, auto&) { b.shots[0]["_virtual_split_from"] = "1"; }},
        {"a character", true, [](auto&, auto& b, auto&) { b.characters = std::vector<Json>{Json{{"name", "林夏"}}}; }},
        {"context without _meta", true, [](auto&, auto& b, auto&) { b.previous_context = Json::object(); }},
        {"stray non-object line", false, [](auto&, auto& b, auto&) { b.shots[0]["dialogues"].push_back("stray"); }},
        {"other shot keys", false, [](auto&, auto& b, auto&) { b.shots[0]["extra"] = 2; }},
        {"other line keys", false, [](auto&, auto& b, auto&) { b.shots[0]["dialogues"][0]["speaker"] = "x"; }},
        {"empty character list", false, [](auto&, auto& b, auto&) { b.characters = std::vector<Json>{}; }},
        {"keyframe folder", false, [](auto&, auto& b, auto&) { b.keyframes_dir = "/elsewhere"; }},
        {"batch index", false, [](auto&, auto& b, auto&) { b.batch_index = 7; }},
        {"summary budget", false, [](auto&, auto&, auto& s) { s.previous_context_max_chars = 5; }},
    };
    for (const auto& c : cases) {
        // Fresh copies, so that one edit cannot carry over into the next case.
        std::string prompt = "P";
        AnnotateBatch b = sample_batch();
        AnnotateSettings s = settings;
        c.edit(prompt, b, s);
        EXPECT_EQ(annotate_cache_key(prompt, b, s) != base, c.changes) << c.what;
    }
}

TEST(AnnotateCacheKey, ContextSource) {
    AnnotateBatch without_meta = sample_batch(), with_sources = sample_batch(), empty_string = sample_batch();
    without_meta.previous_context = Json::parse(R"({"_meta":{}})");
    with_sources.previous_context = Json::parse(R"({"_meta":{"source_batches":[0,1]}})");
    empty_string.previous_context = Json::parse(R"({"_meta":{"source_batches":""}})");
    const AnnotateSettings s;
    EXPECT_EQ(annotate_cache_key("P", without_meta, s), annotate_cache_key("P", empty_string, s));
    // Naming source batches 0 and 1 in the context is enough to change the key.
    EXPECT_NE(annotate_cache_key("P", without_meta, s), annotate_cache_key("P", with_sources, s));
}

TEST(EstimateRequestTokens, Formula) {
    const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:"}}}};
    std::vector<Json> parts = {{{"type", "text"}, {"text", std::string(1000, 'a')}}};
    for (int i = 0; i < 10; ++i) parts.push_back(image);
    // These three add nothing to the estimate: a type that is not a string, a text that is not
    // one, and an unknown type.
    parts.push_back({{"type", 5}, {"text", "ignored"}});
    parts.push_back({{"type", "text"}, {"text", 12}});
    parts.push_back({{"type", "audio"}});
    const std::string prompt(3000, 'p');  // 4000 characters with the text part
    // The totals fit 1000 fixed, one token per two characters, and per image 1000 for gemini or
    // 100 otherwise: 1000 + 2000 + 10 * 1000 = 13000 and 1000 + 2000 + 10 * 100 = 4000. Case and
    // surrounding blanks in the provider name do not matter, but gemini-pro is not taken for
    // gemini.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"gemini", 13000}, {" GEMINI\t", 13000}, {"Gemini", 13000}, {"openai", 4000}, {"gemini-pro", 4000},
    };
    for (const auto& [provider, tokens] : cases) EXPECT_EQ(estimate_request_tokens(prompt, parts, provider), tokens) << provider;

    EXPECT_EQ(estimate_request_tokens("", {}, "gemini"), 1000u);
    // Three characters make one token: the remaining half is dropped.
    EXPECT_EQ(estimate_request_tokens("", {{{"type", "text"}, {"text", "abc"}}}, "gemini"), 1001u);
    // Characters, not bytes: four CJK characters are twelve bytes.
    EXPECT_EQ(estimate_request_tokens("镜头画面", {}, "openai"), 1002u);
}
