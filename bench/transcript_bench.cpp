// Stitches a generated three-hour transcript (one list per 600 s chunk, the 1.5 s overlaps
// repeating text) and aligns it to 3000 shots; prints the time of each step. Twice the input is
// timed as well, so a non-linear alignment shows as a ratio well above 2. Untidy transcripts are
// timed too: one sentence without an end near the start, and start times out of order, at 12 h
// and 24 h beside a clean one of the same length.
#include <chrono>
#include <utility>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "velmora/media/shot.hpp"
#include "velmora/pipeline/transcription/sentence_alignment.hpp"
#include "velmora/pipeline/transcription/transcript_sentence.hpp"
#include "velmora/pipeline/transcription/transcription.hpp"

using namespace velmora;
using namespace velmora::pipeline;

namespace {

struct Lcg {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
};

std::string random_text(Lcg& rng) {
    static const char* words[] = {"今天", "我们", "一起", "去", "公园", "好的", "你说", "什么", "不是", "真的",
                                  "他", "她", "回来", "了", "吗", "没有", "知道", "为什么", "走吧", "等等"};
    std::string text;
    const int n = 2 + static_cast<int>(rng.next() % 6);
    for (int i = 0; i < n; ++i) text += words[rng.next() % 20];
    return text;
}

struct Input {
    std::vector<std::vector<TranscriptSentence>> chunks;
    std::vector<media::Shot> shots;
};

Input generate(double duration, std::size_t sentence_count, std::size_t shot_count) {
    Lcg rng;
    Input in;
    const double step = duration / static_cast<double>(sentence_count);
    std::vector<TranscriptSentence> timeline;
    for (std::size_t i = 0; i < sentence_count; ++i) {
        const double start = step * static_cast<double>(i);
        timeline.push_back({random_text(rng), start, start + step * 0.8});
    }
    // Each chunk hears its own window; the overlap makes neighbouring chunks repeat sentences.
    for (const auto& window : plan_transcription_chunks(duration)) {
        std::vector<TranscriptSentence> chunk;
        for (const auto& s : timeline)
            if (s.start >= window.start && s.start < window.end) chunk.push_back(s);
        in.chunks.push_back(std::move(chunk));
    }
    const double shot_length = duration / static_cast<double>(shot_count);
    for (std::size_t i = 0; i < shot_count; ++i) {
        const double s = media::round_ms(shot_length * i), e = media::round_ms(shot_length * (i + 1));
        in.shots.push_back({media::shot_id(i + 1), s, e, media::round_ms(e - s)});
    }
    return in;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run(const char* label, double duration, std::size_t sentences, std::size_t shots) {
    auto input = generate(duration, sentences, shots);
    const auto windows = input.chunks.size();

    auto t0 = std::chrono::steady_clock::now();
    const auto stitched = stitch_chunk_sentences(std::move(input.chunks));
    const double stitch_s = seconds_since(t0);

    std::vector<core::Json> rows;
    rows.reserve(stitched.size());
    for (const auto& s : stitched) rows.push_back(core::Json{{"text", s.text}, {"start", s.start}, {"end", s.end}});

    t0 = std::chrono::steady_clock::now();
    const auto aligned = align_sentences_to_shots(input.shots, rows);
    const double align_s = seconds_since(t0);

    std::size_t placed = 0;
    for (const auto& shot : aligned) placed += shot.dialogues.size();
    std::printf("%s: %zu windows, %zu sentences stitched to %zu in %.3f s; %zu shots aligned (%zu lines) in %.3f s\n",
                label, windows, sentences, stitched.size(), stitch_s, aligned.size(), placed, align_s);
    return align_s;
}

enum class Untidy { None, OpenEnded, Unordered };

// Aligns a generated transcript of `hours` (10 sentences and 1 shot per 36 s) as it is, with its
// second sentence's end removed, or with neighbouring start times swapped.
double align_untidy(double hours, Untidy kind) {
    const std::size_t sentences = static_cast<std::size_t>(hours * 10000 / 3), shots = sentences / 10;
    const double duration = hours * 3600.0, step = duration / static_cast<double>(sentences);
    Lcg rng;
    std::vector<core::Json> rows;
    rows.reserve(sentences);
    for (std::size_t i = 0; i < sentences; ++i) {
        const double start = step * static_cast<double>(i);
        rows.push_back(core::Json{{"text", random_text(rng)}, {"start", start}, {"end", start + step * 0.8}});
    }
    if (kind == Untidy::OpenEnded && rows.size() > 1) rows[1].erase("end");
    if (kind == Untidy::Unordered)
        for (std::size_t i = 0; i + 1 < rows.size(); i += 2) std::swap(rows[i]["start"], rows[i + 1]["start"]);
    std::vector<media::Shot> shot_list;
    const double shot_length = duration / static_cast<double>(shots);
    for (std::size_t i = 0; i < shots; ++i) {
        const double s = media::round_ms(shot_length * i), e = media::round_ms(shot_length * (i + 1));
        shot_list.push_back({media::shot_id(i + 1), s, e, media::round_ms(e - s)});
    }
    // The fastest of a few runs, so one noisy run can't decide the ratio.
    double align_s = 0;
    std::size_t aligned_count = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto aligned = align_sentences_to_shots(shot_list, rows);
        const double took = seconds_since(t0);
        aligned_count = aligned.size();
        if (attempt == 0 || took < align_s) align_s = took;
    }
    const char* name = kind == Untidy::None ? "clean" : kind == Untidy::OpenEnded ? "one open-ended sentence" : "unordered starts";
    std::printf("%4.0f h %-24s: %zu sentences, %zu shots aligned in %.3f s\n", hours, name, sentences, aligned_count,
                align_s);
    return align_s;
}

}  // namespace

int main() {
    const double base = run("3 h", 3 * 3600.0, 30000, 3000);
    const double twice = run("6 h", 6 * 3600.0, 60000, 6000);
    std::printf("alignment time ratio 6 h / 3 h: %.2f (linear is about 2)\n", base > 0 ? twice / base : 0.0);

    // An untidy transcript must cost about what a clean one of the same length does.
    for (const double hours : {12.0, 24.0}) {
        const double clean = align_untidy(hours, Untidy::None);
        for (const Untidy kind : {Untidy::OpenEnded, Untidy::Unordered}) {
            const double untidy = align_untidy(hours, kind);
            std::printf("  untidy / clean: %.2f (about 1 when the cost is the same)\n", clean > 0 ? untidy / clean : 0.0);
        }
    }
    return 0;
}
