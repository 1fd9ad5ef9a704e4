// Model-reply extraction and script normalisation on hostile text: each function is timed at N
// and 2N and the ratio of the two times printed. Linear work gives a ratio of about 2; work that
// grows with the square of the text gives about 4.
//
//   reply_bench [N]    (N repeats of the hostile piece; 40000 unless given)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/pipeline/annotate/reply.hpp"
#include "velmora/pipeline/common/reply_json.hpp"

using namespace velmora;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// JSON that a model encoded twice: "[\"" N times, then N "]".
std::string twice_encoded(std::size_t n) { return repeat("[\\\"", n) + repeat("]", n); }

// The same with a trailing comma closing every span, so every span is also read comma-fixed.
std::string twice_encoded_commas(std::size_t n) { return repeat("[\\\"", n) + repeat(",]", n); }

// A script line whose dialogue is N zero-width spaces and one letter.
std::string zero_width_line(std::size_t n) { return "甲：" + repeat("\u200B", n) + "x"; }

// The fastest of a few runs, so one noisy run can't decide the ratio.
double fastest_seconds(const std::function<void()>& work) {
    double best = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (attempt == 0 || took < best) best = took;
    }
    return best;
}

void compare(const char* name, std::size_t n, const std::function<std::string(std::size_t)>& make,
             const std::function<void(const std::string&)>& run) {
    const std::string small = make(n), large = make(2 * n);
    const double a = fastest_seconds([&] { run(small); });
    const double b = fastest_seconds([&] { run(large); });
    std::printf("%-26s %8zu bytes %.4f s | %8zu bytes %.4f s | ratio %.2f (linear is about 2)\n", name, small.size(), a,
                large.size(), b, a > 0 ? b / a : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40000;
    compare("extract_llm_json", n, twice_encoded, [](const std::string& text) { (void)pipeline::extract_llm_json(text); });
    compare("parse_annotate_response", n, twice_encoded,
            [](const std::string& text) { (void)pipeline::parse_annotate_response(text); });
    compare("extract_llm_json commas", n, twice_encoded_commas,
            [](const std::string& text) { (void)pipeline::extract_llm_json(text); });
    compare("parse_annotate commas", n, twice_encoded_commas,
            [](const std::string& text) { (void)pipeline::parse_annotate_response(text); });
    compare("normalize", n, zero_width_line, [](const std::string& text) { (void)contracts::normalize(text); });
    compare("validate_chunk", n, zero_width_line, [](const std::string& text) {
        const std::vector<core::Json> annotations;
        (void)contracts::validate_chunk(text, annotations, nullptr, 0, std::nullopt);
    });
    return 0;
}
