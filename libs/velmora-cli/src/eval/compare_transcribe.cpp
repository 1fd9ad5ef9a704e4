#include "velmora/cli/eval/compare_transcribe.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/path_component.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/transcribe_compare/transcribe_compare.hpp"
#include "velmora/pybridge/manifest.hpp"
#include "velmora/pybridge/worker_run.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;
using core::Json;

std::string make_compare_run_id() { return fmt::format("{}-{}", unix_timestamp_secs(), ::getpid()); }

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The candidate transcript of one chunk from the retained worker.
core::Result<std::vector<pipeline::TranscriptSentence>> candidate_for(const pipeline::CompareChunk& chunk,
                                                                     const fs::path& candidate_dir,
                                                                     const std::string& provider,
                                                                     const std::string& model,
                                                                     const std::optional<fs::path>& diagnostics) {
    const fs::path output = candidate_dir / fmt::format("chunk_{:04}.sentences.json", chunk.index);
    std::vector<std::string> words{"compare-transcribe-chunk", chunk.path.native(), "--provider", provider,
                                   "--model", model, "--output", output.native()};
    if (diagnostics) {
        // The run folder lies under the engine's current folder; the worker runs elsewhere.
        auto absolute = absolute_path(*diagnostics);
        if (!absolute) return core::fail(std::move(absolute.error()));
        push_opt_arg(words, "--diagnostics-jsonl", std::optional<fs::path>(*absolute));
    }
    auto workers = pybridge::discover_worker_layout();
    if (!workers) return core::fail(std::move(workers.error()));
    if (auto ok = pybridge::run_worker(*workers, words); !ok) return core::fail(std::move(ok.error()));
    return pipeline::load_transcript_texts(output);
}

}  // namespace

Status run_compare_transcribe(CompareTranscribeArgs args) {
    const std::string provider = ascii_lower(core::trim_unicode(args.provider));
    std::string model;
    if (args.model) {
        model = *args.model;
    } else if (auto fallback = pipeline::default_compare_model(provider)) {
        model = *fallback;
    }
    if (auto ok = pipeline::check_compare_model(provider, model); !ok) return ok;
    // The run id names a folder under model_eval_runs/.
    if (args.run_id)
        if (auto ok = core::check_path_component(*args.run_id, "run id"); !ok) return ok;
    std::error_code ec;
    const fs::path work_dir = fs::canonical(args.work_dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(args.work_dir, ec));
    const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(args.chunks, UINT32_MAX));
    auto chunks = pipeline::find_audio_chunks(work_dir, limit);
    if (!chunks) return core::fail(std::move(chunks.error()));

    std::optional<std::string> run_id = args.run_id;
    std::optional<fs::path> run_dir, diagnostics;
    if (provider == "openai") {
        if (!run_id) run_id = make_compare_run_id();
        run_dir = fs::path("model_eval_runs") / *run_id;
        fs::create_directories(*run_dir, ec);
        if (ec) return core::fail(core::VelmoraError::from_error_code(*run_dir, ec));
        diagnostics = *run_dir / "run_log.jsonl";
    }
    const fs::path candidate_dir = work_dir / ".tmp_chunks" / "_compare_candidates" / provider;
    if (!args.mock) {
        fs::create_directories(candidate_dir, ec);
        if (ec) return core::fail(core::VelmoraError::from_error_code(candidate_dir, ec));
    }

    std::vector<pipeline::ChunkCompareResult> results;
    for (const auto& chunk : *chunks) {
        const auto started = std::chrono::steady_clock::now();
        pipeline::ChunkCompareResult result;
        result.chunk_index = chunk.index;
        result.chunk_path = chunk.path;
        result.whisper = chunk.whisper;
        if (args.mock) {
            result.candidate = chunk.whisper;
        } else if (auto candidate = candidate_for(chunk, candidate_dir, provider, model, diagnostics)) {
            result.candidate = std::move(*candidate);
        } else {
            result.error = candidate.error().display();
        }
        result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        results.push_back(std::move(result));
    }

    pipeline::TranscribeCompareOptions options;
    options.provider = provider;
    options.model = model;
    options.run_id = run_id;
    options.run_dir = run_dir;
    options.diagnostics_jsonl = diagnostics;
    options.output_json = args.output_json;
    options.output_md = args.output_md;
    options.mock = args.mock;
    auto report = pipeline::compare_transcription_providers(work_dir, options, results);
    if (!report) return core::fail(std::move(report.error()));
    if (!core::is_valid_utf8(report->json_path.native()) || !core::is_valid_utf8(report->md_path.native()))
        return core::fail_message("path contains invalid UTF-8 characters");
    const Json printed{{"output_json", report->json_path.native()},
                       {"output_md", report->md_path.native()},
                       {"summary", report->summary}};
    core::print_line(core::to_json_pretty(printed));
    return {};
}

}  // namespace velmora::cli
