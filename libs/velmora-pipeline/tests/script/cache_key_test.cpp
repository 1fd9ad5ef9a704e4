/*
 * Pins the name of the folder in which script chunks are cached, together with the text and hashes
 * that go into it. One annotation sample is compared with its Python-style compact JSON, then
 * hashed, then found again in the folder name, so the literals depend on one another: a change to
 * the sample or the default prompt shifts several of them. key_dir holds the default arguments, so
 * that a test can vary one at a time.
 */
#include <gtest/gtest.h>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/regex.hpp"
#include "velmora/pipeline/script/cache_key.hpp"
#include "velmora/pipeline/script/plan.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
namespace fs = std::filesystem;

namespace {

// The sample mixes what serializers may write differently: unsorted keys, an escaped quote and
// newline, fractions, a negative number, true, null and Chinese text. Zeta ends up ahead of
// dialogue because capitals come first in byte order.
const char* kAnnotations = R"([
  {"shot_id":"shot_0001","dialogue":[{"speaker":"小米","text":"别动\"走\"","_speaker_confidence":0.75,"start":1.5,"end":3}],
   "characters":["小米","周明"],"emotion":"紧张","_batch_index":0,"flag":true,"none":null,"on_screen_text":"8:30 AM"},
  {"shot_id":"shot_0002","dialogue":[],"scene_atmosphere":"压抑\n夜","Zeta":-2}
])";

// json.dumps({"annotations": …, "normalizer_version": …}, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) of the annotations above.
const char* kPythonCompact =
    R"({"annotations":[{"_batch_index":0,"characters":["小米","周明"],"dialogue":[{"_speaker_confidence":0.75,"end":3,)"
    R"("speaker":"小米","start":1.5,"text":"别动\"走\""}],"emotion":"紧张","flag":true,"none":null,)"
    R"("on_screen_text":"8:30 AM","shot_id":"shot_0001"},{"Zeta":-2,"dialogue":[],"scene_atmosphere":"压抑\n夜",)"
    R"("shot_id":"shot_0002"}],"normalizer_version":"native-script-source-v1"})";

std::vector<Json> cache_key_annotations() { return Json::parse(kAnnotations).get<std::vector<Json>>(); }

// The default annotation list is a temporary that lives until the full expression with the call
// ends, which is long enough because the path is returned by value.
fs::path key_dir(std::string_view model = "gemini-3-flash-preview", std::size_t shots = 60, std::size_t dialogues = 120,
                 std::size_t chunks = 1, std::string_view prompt = "你是编剧。",
                 const std::vector<Json>& anns = cache_key_annotations()) {
    return script_chunk_cache_dir("/w/demo_output", "/w/demo_output/demo+拉片.md", model, shots, dialogues, chunks,
                                  anns, prompt);
}

}  // namespace

TEST(ScriptCacheKey, RulesVersionsArePinned) {
    // Raise a version whenever its rules change; then update the pins here.
    EXPECT_EQ(SCRIPT_PLAN_RULES_VERSION, "script-plan-rules-v1");
    EXPECT_EQ(contracts::SCRIPT_VALIDATOR_RULES_VERSION, "script-validator-rules-v1");
    EXPECT_EQ(SCRIPT_CACHE_SCHEMA_VERSION, "native-script-cache-v2");
    EXPECT_EQ(SCRIPT_SOURCE_NORMALIZER_VERSION, "native-script-source-v1");
    // The prompt feeds this hash. key_dir uses the same prompt by default, so the same twelve
    // digits close the name in FolderName.
    EXPECT_EQ(script_pipeline_version_hash("你是编剧。"), "b924fb3782d2");
}

TEST(ScriptCacheKey, SourceHashOverPythonCompatibleCompactJson) {
    const Json doc = {{"annotations", cache_key_annotations()}, {"normalizer_version", SCRIPT_SOURCE_NORMALIZER_VERSION}};
    EXPECT_EQ(core::to_json_compact(doc), kPythonCompact);
    EXPECT_EQ(script_source_hash(cache_key_annotations()), "bbd26f5bae");
    // Hashing the Python text directly gives the same ten digits, which ties script_source_hash to
    // the exact bytes of that text.
    EXPECT_EQ(hash_prefix(kPythonCompact, 10), "bbd26f5bae");
    // A SHA-256 digest has 64 hex digits, so a request for 100 returns it whole.
    EXPECT_EQ(hash_prefix("x", 100), core::sha256_hex("x"));
}

TEST(ScriptCacheKey, FolderName) {
    const fs::path dir = key_dir();
    EXPECT_EQ(dir.parent_path(), fs::path("/w/demo_output/script_chunk_cache"));
    const std::string key = dir.filename().string();
    EXPECT_TRUE(key.starts_with("demo+拉片_gemini-3-flash-preview-bb3981be_s60_d120_n1_src")) << key;
    // From left to right: script name without ".md", model name with an eight-digit hash, 60
    // shots, 120 dialogues, one chunk, ten digits of source hash and twelve of version hash.
    EXPECT_EQ(key, "demo+拉片_gemini-3-flash-preview-bb3981be_s60_d120_n1_srcbbd26f5bae_vb924fb3782d2");
    EXPECT_TRUE(core::regex_search("_src[0-9a-f]{10}_v[0-9a-f]{12}$", key));
    EXPECT_EQ(key_dir(), dir);

    // Capitals are lowered in the folder name, although safe_cache_segment alone keeps them, as
    // its Qwen case shows.
    EXPECT_TRUE(key_dir("Gemini 3 Flash").filename().string().starts_with("demo+拉片_gemini-3-flash-d9baf7ed_s60"));

    // Without a script file name the work folder's default name stands in, without ".md".
    const fs::path fallback =
        script_chunk_cache_dir("/w/ep2_output", "", "m", 60, 120, 1, cache_key_annotations(), "你是编剧。");
    EXPECT_TRUE(fallback.filename().string().starts_with("ep2+拉片_m-")) << fallback;
}

TEST(ScriptCacheKey, WhatChangesTheKey) {
    const std::string base = key_dir().filename().string();
    const auto tail = [](const fs::path& p) {
        const std::string k = p.filename().string();
        // What remains is the source hash and the version hash. A name without "_src" would make
        // substr throw.
        return k.substr(k.find("_src"));
    };
    std::vector<Json> edited = cache_key_annotations();
    edited[0]["dialogue"][0]["text"] = "别动";
    std::vector<Json> reconfident = cache_key_annotations();
    // A different confidence is enough to change the key, even with the same speaker and text.
    reconfident[0]["dialogue"][0]["_speaker_confidence"] = 0.8;

    EXPECT_NE(key_dir("gemini-3-flash-preview", 60, 120, 1, "另一个提示").filename(), base);
    EXPECT_NE(key_dir("gemini-3-flash-preview", 60, 120, 1, "你是编剧。", edited).filename(), base);
    EXPECT_NE(key_dir("gemini-3-flash-preview", 60, 120, 1, "你是编剧。", reconfident).filename(), base);
    EXPECT_NE(key_dir("gemini-3-flash").filename(), base);

    // Limits and chunk count change the key but neither hash.
    for (const fs::path& other : {key_dir("gemini-3-flash-preview", 30), key_dir("gemini-3-flash-preview", 60, 80),
                                  key_dir("gemini-3-flash-preview", 60, 120, 2)}) {
        EXPECT_NE(other.filename(), base);
        EXPECT_EQ(tail(other), tail(key_dir()));
    }
}

TEST(ScriptCacheKey, SafeSegments) {
    // A run of unsupported characters becomes one dash, dashes already there stay, and dashes at
    // both ends are removed. "a - b" therefore gets three: one for each blank and the original
    // between them. Text without a usable character ends up empty.
    const std::pair<const char*, const char*> cases[] = {
        {"  a  b--c//", "a-b--c"}, {"模型", ""},        {"gpt-4o.mini_v2", "gpt-4o.mini_v2"},
        {"--x--", "x"},            {"a模型b", "a-b"},   {"", ""},
        {"a - b", "a---b"},         {"Qwen/Qwen3 32B", "Qwen-Qwen3-32B"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_cache_segment(in), out) << in;
    EXPECT_EQ(script_chunk_file_name(0), "chunk_001.md");
    // The index counts from zero and the file number from one; past 999 the number grows beyond
    // its three digits.
    EXPECT_EQ(script_chunk_file_name(999), "chunk_1000.md");
}
