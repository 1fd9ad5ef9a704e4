/*
 * Turns text into test audio and measures where sound lies in it. External programs do the
 * synthesis and video encoding, while the WAV bytes are read and written by hand here. Each phrase
 * goes through espeak-ng into a temporary file, is parsed to mono floats and appended to one
 * growing buffer, whose length before and after gives the phrase's span. The buffer is then
 * encoded as 16-bit PCM, and the clip writer hands that file to ffmpeg. The energy-based region
 * finder works on samples alone and needs no program.
 */
#include "velmora/testsupport/audio.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "velmora/core/io.hpp"

// POSIX leaves this declaration to the program. It is passed on so that children get this
// process's environment.
extern char** environ;

namespace velmora::testsupport {
namespace {

// The caller must have checked that four bytes are there. Reading through unsigned char avoids
// sign extension of bytes from 0x80 up, and the top byte is widened before its shift so it cannot
// reach an int's sign bit. Bytes 80 BB 00 00 give 48000.
std::uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (std::uint32_t(u[3]) << 24);
}
std::uint16_t le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Runs a program found on PATH and waits for it; a non-zero end is an error naming `what`.
core::Status run_program(std::vector<std::string> args, const std::string& what) {
    // These pointers borrow from args, which must stay unchanged until the spawn; the list has to
    // end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so rc is reported and not errno.
    if (const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
        return core::fail(core::VelmoraError::from_errno(args[0], rc));
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries; giving up there would leave the child
    // unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return core::fail(core::VelmoraError::from_errno(args[0], errno));
    }
    // A child killed by a signal has no exit code and is reported as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return core::fail(core::VelmoraError::command_failed(what, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return {};
}

core::Status run_espeak(const std::filesystem::path& out, const std::string& phrase) {
    const std::string target = out.string();
    return run_program({"espeak-ng", "-v", "en", "-w", target, phrase}, "espeak-ng -w " + target);
}

}  // namespace

std::optional<PcmAudio> parse_wav(std::string_view bytes) {
    // The RIFF size at offset 4 is not consulted; the walk below is bounded by the bytes really
    // present.
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::string_view data;
    bool have_fmt = false, have_data = false;
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        const std::string_view id = bytes.substr(pos, 4);
        const std::uint32_t size = le32(bytes.data() + pos + 4);
        const std::size_t body = pos + 8;
        // A chunk that claims more than is left is cut to the rest: a size of 1000 with 600 bytes
        // remaining reads 600.
        const std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
        if (id == "fmt " && avail >= 16) {
            format = le16(bytes.data() + body);
            channels = le16(bytes.data() + body + 2);
            rate = le32(bytes.data() + body + 4);
            bits = le16(bytes.data() + body + 14);
            // 0xFFFE marks the extensible format, whose real sample format is the first two bytes
            // of the GUID at offset 24, hence the need for 26 bytes.
            if (format == 0xFFFE && avail >= 26) format = le16(bytes.data() + body + 24);
            have_fmt = true;
        } else if (id == "data") {
            data = bytes.substr(body, avail);
            have_data = true;
        }
        // RIFF pads chunks to an even length, so a 5-byte body advances by 6. Without this the
        // next chunk id would be read one byte early.
        pos = body + avail + (avail & 1);
    }
    if (!have_fmt || !have_data || channels == 0 || rate == 0) return std::nullopt;
    const bool pcm16 = format == 1 && bits == 16, pcm32 = format == 1 && bits == 32, f32 = format == 3 && bits == 32;
    if (!pcm16 && !pcm32 && !f32) return std::nullopt;
    const std::size_t width = bits / 8, frame = width * channels;
    PcmAudio audio;
    audio.sample_rate = static_cast<int>(rate);
    audio.samples.reserve(data.size() / frame);
    // An incomplete frame at the end is dropped.
    for (std::size_t off = 0; off + frame <= data.size(); off += frame) {
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const char* p = data.data() + off + ch * width;
            // Dividing by 32768 maps the lowest value to exactly -1 and the highest to just under
            // 1.
            if (pcm16) sum += static_cast<std::int16_t>(le16(p)) / 32768.0f;
            else if (pcm32) sum += static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
            else {
                // The bits are assembled as an integer first and then copied, which keeps the
                // file's byte order independent of the host's.
                const std::uint32_t u = le32(p);
                float f;
                std::memcpy(&f, &u, sizeof f);
                sum += f;
            }
        }
        audio.samples.push_back(sum / channels);
    }
    return audio;
}

std::string encode_wav_pcm16(const PcmAudio& audio) {
    const auto data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 2);
    std::string out = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, so 36 of them
    // count.
    put32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<std::uint32_t>(audio.sample_rate));
    put32(out, static_cast<std::uint32_t>(audio.sample_rate) * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, data_bytes);
    for (float s : audio.samples) {
        // Clamping keeps the rounded value inside 16 bits. With the factor 32767, 1.0 becomes
        // 32767 and -1.0 becomes -32767.
        const float c = std::clamp(s, -1.0f, 1.0f);
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
    }
    return out;
}

std::vector<SpeechRegion> speech_regions(const PcmAudio& audio) {
    std::vector<SpeechRegion> regions;
    if (audio.sample_rate <= 0 || audio.samples.empty()) return regions;
    // A fiftieth of a second: 441 samples at 22050 Hz. The minimum of 1 keeps the loop below
    // advancing at rates under 50.
    const std::size_t frame = std::max<std::size_t>(1, static_cast<std::size_t>(audio.sample_rate) / 50);
    const double frame_s = double(frame) / audio.sample_rate;
    std::vector<double> rms;
    for (std::size_t off = 0; off < audio.samples.size(); off += frame) {
        const std::size_t end = std::min(audio.samples.size(), off + frame);
        double acc = 0.0;
        for (std::size_t i = off; i < end; ++i) acc += double(audio.samples[i]) * audio.samples[i];
        // The last frame may be short, so it is averaged over its own length.
        rms.push_back(std::sqrt(acc / double(end - off)));
    }
    // A loudest frame of 0.4 gives a floor of 0.02; one of 0.05 would give 0.0025 and is raised to
    // 0.005, so pure silence yields no region.
    const double floor = std::max(0.005, 0.05 * *std::max_element(rms.begin(), rms.end()));
    for (std::size_t i = 0; i < rms.size(); ++i) {
        if (rms[i] < floor) continue;
        const double start = double(i) * frame_s, end = std::min(double(i + 1) * frame_s, audio.duration_s());
        // Neighbouring loud frames have no gap between them, so this one test both extends a run
        // and bridges short pauses.
        if (!regions.empty() && start - regions.back().end_s < 0.35) regions.back().end_s = end;
        else regions.push_back({start, end});
    }
    // Done after joining, so a 60 ms sound survives when it lies 0.2 s from another region but is
    // dropped when alone.
    std::erase_if(regions, [](const SpeechRegion& r) { return r.end_s - r.start_s < 0.1; });
    return regions;
}

core::Result<std::vector<SpeechRegion>> write_spoken_phrases_wav(const std::filesystem::path& target,
                                                                 const std::vector<std::string>& phrases,
                                                                 double gap_s) {
    PcmAudio out;
    std::vector<SpeechRegion> spans;
    // Needs the sample rate to be set already; at rate 0 it would add nothing.
    auto silence = [&](double seconds) {
        out.samples.insert(out.samples.end(), static_cast<std::size_t>(seconds * out.sample_rate), 0.0f);
    };
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const auto part = target.parent_path() / (".phrase-" + std::to_string(i) + ".wav");
        if (auto ok = run_espeak(part, phrases[i]); !ok) return std::unexpected(ok.error());
        auto bytes = core::read_file_bytes(part);
        // Removed before the read result is checked, so a failed read leaves no temporary file
        // either.
        std::filesystem::remove(part);
        if (!bytes) return std::unexpected(bytes.error());
        auto spoken = parse_wav(*bytes);
        if (!spoken) return core::fail_message("espeak-ng wrote no readable WAV for: " + phrases[i]);
        // The first phrase decides the rate, so the leading gap can only be added here. With a 1 s
        // gap, a first phrase of 1.5 s spans 1.0 to 2.5 and the next starts at 3.5.
        if (out.sample_rate == 0) {
            out.sample_rate = spoken->sample_rate;
            silence(gap_s);
        }
        if (spoken->sample_rate != out.sample_rate) return core::fail_message("espeak-ng changed its sample rate");
        const double start = out.duration_s();
        out.samples.insert(out.samples.end(), spoken->samples.begin(), spoken->samples.end());
        spans.push_back({start, out.duration_s()});
        silence(gap_s);
    }
    if (auto ok = core::atomic_write(target, encode_wav_pcm16(out)); !ok) return std::unexpected(ok.error());
    return spans;
}

core::Status write_three_shot_spoken_clip(const std::filesystem::path& ffmpeg, const std::filesystem::path& target) {
    const auto speech = target.parent_path() / "speech.wav";
    if (auto spoken = write_spoken_phrases_wav(speech, {"你好，今天", "我们走吧"}, 0.6); !spoken)
        return std::unexpected(spoken.error());
    std::vector<std::string> args{ffmpeg.string(), "-v", "error", "-y"};
    for (const char* colour : {"red", "blue", "green"})
        args.insert(args.end(), {"-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=320x240:r=25:d=2"});
    // The three colours are inputs 0 to 2, which makes the speech input 3. apad extends the audio
    // without end, so "-t 6" is what stops the output at the length of the shots.
    args.insert(args.end(), {"-i", speech.string(), "-filter_complex",
                             "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v];[3:a]apad[a]", "-map", "[v]", "-map", "[a]", "-t",
                             "6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             target.string()});
    return run_program(std::move(args), "ffmpeg -> " + target.string());
}

}  // namespace velmora::testsupport
