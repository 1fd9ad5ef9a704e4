/*
 * Names the characters found by the visual pass by sending candidate batches to a language model
 * and writing the result to a JSON file. run_character_naming builds a plan, sends one request per
 * batch, parses each reply into a table, and asks the model for one more consolidating reply when
 * there are several tables. Both kinds of request go through call_character_naming_model, so they
 * share the system prompt, token limit and retry policy. The first error ends the run before the
 * final table is written.
 */
#include "velmora/cli/stages/character_naming.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/character_naming/character_naming.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;
using core::Json;

// Serves as the system message for batch requests and for the merge request alike. Replies to both
// are read by parse_character_naming_response, so a change to the output format described here has
// to be matched there.
const std::string_view kCharacterNamingInstruction = R"INSTR(你是短剧/漫剧角色表整理助手。

我会给你一组视觉角色候选，每个候选有若干头像截图和全片台词摘要。
你的任务是把属于同一人物的视觉候选合并，并为每个最终人物给出稳定名称。

严格规则：
1. 不要改写台词，不要编造剧情。
2. 能从台词/称谓推断姓名时，用姓名；不能推断时，用稳定视觉名，如“白衣青年”“灰衣老者”。
3. 同一人物被拆成多个 visual_character_id 时，合并到同一个 characters[] 项。
4. 不确定是否同一人时，不要强行合并。
5. 只输出 JSON 对象，不要 markdown，不要解释。

输出格式：
{
  "characters": [
    {
      "character_id": "CH01",
      "name": "何平生",
      "visual_character_ids": ["V06", "V12"],
      "aliases": ["小兄弟", "年轻人"],
      "appearance": "白衣年轻男子，短发",
      "role": "主角/风水术士",
      "confidence": 0.85
    }
  ],
  "unassigned_visual_character_ids": []
}
)INSTR";

namespace {

// Saturates instead of wrapping. With a 32-bit unsigned, 5000000000 becomes 4294967295, where a
// plain cast would give 705032704 and turn a huge limit into an arbitrary smaller one.
unsigned clamp_unsigned(std::uint64_t value) {
    return static_cast<unsigned>(std::min<std::uint64_t>(value, std::numeric_limits<unsigned>::max()));
}

// Every batch table carries the index of the request that produced it, so the merged source
// block still tells the batches apart.
void stamp_batch_index(Json& table, unsigned batch_index) {
    // A table that is not an object is left as it is, because indexing it by key would throw.
    if (!table.is_object()) return;
    auto it = table.find("source");
    // A missing or non-object "source" is replaced by an empty object so that the index can be
    // set; an existing object keeps its other keys.
    if (it == table.end() || !it->is_object()) table["source"] = Json::object();
    table["source"]["batch_index"] = batch_index;
}

}  // namespace

// Returns the raw reply text; parsing is left to the caller. The is_batch flag and batch_index
// affect just the progress line, not the request.
core::Result<std::string> call_character_naming_model(const llm::LlmClient& client, std::string_view provider,
                                                      std::string_view model, std::vector<Json> parts, bool is_batch,
                                                      unsigned batch_index) {
    const std::uint32_t max_tokens = core::env_u32_or("PELLIX_CHARACTER_NAMING_MAX_TOKENS", 4096);

    llm::ChatRequest request;
    request.model = std::string(model);
    request.messages = {llm::ChatMessage{"system", Json(std::string(kCharacterNamingInstruction))},
                        llm::ChatMessage{"user", Json(std::move(parts))}};
    request.task = "name-characters";
    // The estimate is the reply limit plus a flat 4000 for the input, so the default gives 4096 +
    // 4000 = 8096. Widening before the addition keeps a limit near the 32-bit maximum from
    // wrapping.
    request.estimated_tokens = static_cast<std::uint64_t>(max_tokens) + 4000;
    request.max_tokens = max_tokens;

    llm::RetryPolicy policy = llm::provider_retry_policy(provider);

    auto outcome = llm::call_with_retry(client, request, policy, nullptr);
    if (!outcome) return core::fail_message(outcome.error().display());
    core::print_line(is_batch ? fmt::format("character naming batch {} completed", batch_index)
                              : std::string("character naming consolidation completed"));
    return std::move(outcome->response.content);
}

// An empty optional means there was no plan and so no file; a path means a characters file was
// written.
core::Result<std::optional<fs::path>> run_character_naming(const NameCharactersArgs& args) {
    pipeline::NamingSettings settings;
    settings.output = args.out_path ? *args.out_path : args.work_dir / "structured_data" / "characters.json";
    settings.max_candidates = clamp_unsigned(args.max_candidates);
    settings.images_per_candidate = clamp_unsigned(args.images_per_candidate);
    settings.transcript_chars = clamp_unsigned(args.transcript_chars);
    settings.candidate_batch_size = clamp_unsigned(args.candidate_batch_size);

    auto plan = pipeline::build_character_naming_plan(args.work_dir, settings);
    // The plan has three outcomes, tested in this order: an error, no plan at all, and a plan that
    // may still hold no batches.
    if (!plan) return core::fail(std::move(plan.error()));
    if (!*plan) return std::optional<fs::path>{};
    // A plan without batches gets its file here, before a client is created or a request sent.
    // This return also guarantees that partials holds at least one table further down.
    if ((*plan)->batches.empty()) {
        auto written = pipeline::write_characters_for_empty_plan(**plan);
        if (!written) return core::fail(std::move(written.error()));
        return std::optional<fs::path>(std::move(*written));
    }

    const std::string provider = core::env_string_or("PELLIX_CHARACTER_NAMING_PROVIDER", "openai");
    const std::string model = core::env_string_or("PELLIX_CHARACTER_NAMING_MODEL", "gpt-4o");
    auto client = llm::llm_client_for_provider(provider);
    if (!client) return core::fail_message(client.error().display());

    std::vector<Json> partials;
    for (const auto& batch : (*plan)->batches) {
        auto reply = call_character_naming_model(*client, provider, model, batch.content, true, batch.batch_index);
        if (!reply) return core::fail(std::move(reply.error()));
        auto table = pipeline::parse_character_naming_response(*reply);
        if (!table) return core::fail(std::move(table.error()));
        // Stamped before the table is stored, so the merge message built from partials already
        // carries the batch numbers.
        stamp_batch_index(*table, batch.batch_index);
        partials.push_back(std::move(*table));
    }

    Json final_table;
    // A single table needs no consolidation and is used directly. One batch therefore costs one
    // model call, while three batches cost four: three for the tables and one for the merge.
    if (partials.size() == 1) {
        final_table = std::move(partials.front());
    } else {
        auto reply = call_character_naming_model(*client, provider, model,
                                                 pipeline::build_character_merge_message(partials), false, 0);
        if (!reply) return core::fail(std::move(reply.error()));
        auto merged = pipeline::parse_character_naming_response(*reply);
        if (!merged) return core::fail(std::move(merged.error()));
        final_table = std::move(*merged);
    }

    // The finalizer receives the plan along with the table, whether that table came from one batch
    // or from the merge.
    auto written = pipeline::finalize_character_naming(**plan, std::move(final_table));
    if (!written) return core::fail(std::move(written.error()));
    return std::optional<fs::path>(std::move(*written));
}

}  // namespace velmora::cli
