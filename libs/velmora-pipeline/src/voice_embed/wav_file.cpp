/*
 * Reads a WAV file in two stages. File::open checks the RIFF/WAVE marks, walks the chunks and has
 * parse_format vet the format fields, then stops with the stream at the first sample byte.
 * File::read_data carries on from that stream position, so it needs a successful open before it.
 * Failures come back as text inside std::expected.
 */
#include "wav_file.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace velmora::pipeline::wav {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Builds the value low byte first whatever the host's byte order: bytes 0x44 0xAC give 0xAC44,
// which is 44100.
std::uint16_t u16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; a plain p[3] would be promoted to int, and a byte of 0x80
// or more shifted by 24 would not fit there.
std::uint32_t u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

bool read_exact(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

// Call it right after the failed read or seek, while errno still belongs to that failure. A stream
// without its error flag set is reported as a file that ended early.
std::string read_failure(std::FILE* f, const char* what) {
    if (std::ferror(f)) return std::string("read error in ") + what + ": " + std::strerror(errno);
    return std::string("file ends inside ") + what;
}

// Parses the fmt chunk's body (at most its first 40 bytes are read).
std::expected<Format, std::string> parse_format(const unsigned char* body, std::uint32_t size) {
    // size is the length the chunk declares, not the count of bytes read. The fields used for
    // every format end at byte 15, hence the minimum of 16.
    if (size < 16) return std::unexpected("fmt chunk too short (" + std::to_string(size) + " bytes)");
    Format f;
    std::uint16_t tag = u16(body);
    f.channels = u16(body + 2);
    f.sample_rate = u32(body + 4);
    f.block_align = u16(body + 12);
    f.bits_per_sample = u16(body + 14);
    // Here the real format sits in the sub-format GUID, which fills bytes 24 to 39, so the chunk
    // must declare at least 40 bytes.
    if (tag == kFormatExtensible) {
        if (size < 40) return std::unexpected(std::string("WAVE_FORMAT_EXTENSIBLE fmt chunk too short"));
        tag = u16(body + 24);  // the first two bytes of the sub-format GUID
    }
    if (tag == kFormatPcm) {
        f.is_float = false;
    } else if (tag == kFormatFloat) {
        f.is_float = true;
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "unsupported WAV format tag 0x%04x", unsigned(tag));
        return std::unexpected(std::string(text));
    }
    if (f.channels == 0) return std::unexpected(std::string("WAV header has no channels"));
    if (f.bits_per_sample == 0) return std::unexpected(std::string("WAV header has 0 bits per sample"));
    // Samples take whole bytes: 2 channels of 12 bits need 2 * ((12 + 7) / 8) = 4 bytes per frame.
    // With the two zero checks above, this also keeps block_align from being 0, and read_data
    // divides by it.
    if (f.block_align != std::uint32_t(f.channels) * ((f.bits_per_sample + 7u) / 8u))
        return std::unexpected("WAV block size " + std::to_string(f.block_align) + " does not fit " +
                               std::to_string(f.channels) + " channels of " + std::to_string(f.bits_per_sample) +
                               " bits");
    return f;
}

}  // namespace

// An early error return destroys wav, which closes the stream through FileCloser.
std::expected<File, std::string> File::open(const std::filesystem::path& path) {
    File wav;
    wav.file_.reset(std::fopen(path.c_str(), "rb"));
    if (!wav.file_) return std::unexpected(std::string(std::strerror(errno)));
    std::FILE* f = wav.file_.get();

    std::array<unsigned char, 12> riff{};
    if (!read_exact(f, riff.data(), riff.size())) return std::unexpected(read_failure(f, "the RIFF header"));
    if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return std::unexpected(std::string("not a RIFF/WAVE file"));

    bool have_format = false;
    // Every pass moves on by at least the 8-byte chunk header, so the walk ends at the file's end.
    for (;;) {
        std::array<unsigned char, 8> chunk{};
        if (!read_exact(f, chunk.data(), chunk.size())) {
            if (std::ferror(f)) return std::unexpected(read_failure(f, "a chunk header"));
            return std::unexpected(std::string(have_format ? "no data chunk" : "no fmt chunk"));
        }
        const std::uint32_t size = u32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
            std::array<unsigned char, 40> body{};
            const std::size_t take = std::min<std::size_t>(size, body.size());
            if (!read_exact(f, body.data(), take)) return std::unexpected(read_failure(f, "the fmt chunk"));
            auto format = parse_format(body.data(), size);
            if (!format) return std::unexpected(format.error());
            wav.format_ = *format;
            have_format = true;
            // Chunks of odd length are followed by one pad byte that their size leaves out. A size
            // of 41 gives take = 40 and rest = 1 + 1 = 2; a size of 16 leaves nothing to skip.
            const std::uint64_t rest = std::uint64_t(size) - take + (size & 1u);
            if (rest && std::fseek(f, long(rest), SEEK_CUR) != 0) return std::unexpected(read_failure(f, "the fmt chunk"));
        } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
            // The walk stops at the data chunk, so a fmt chunk placed after it would not be seen.
            if (!have_format) return std::unexpected(std::string("data chunk before the fmt chunk"));
            wav.data_bytes_ = size;
            return wav;
        } else {
            const std::uint64_t skip = std::uint64_t(size) + (size & 1u);
            if (std::fseek(f, long(skip), SEEK_CUR) != 0) return std::unexpected(read_failure(f, "a chunk"));
        }
    }
}

// Nothing rewinds the stream, so the samples can be read once per open.
std::expected<std::string, std::string> File::read_data() {
    std::FILE* f = file_.get();
    std::string data;
    std::array<char, 1 << 16> block{};
    while (data.size() < data_bytes_) {
        // Memory grows with the bytes that really arrive: a header claiming 4 GB on a 1 KB file
        // costs one 64 KB block before the short read is noticed.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(block.size(), data_bytes_ - data.size()));
        const std::size_t got = std::fread(block.data(), 1, want, f);
        data.append(block.data(), got);
        if (got < want) {
            if (std::ferror(f)) return std::unexpected(read_failure(f, "the data chunk"));
            return std::unexpected("data chunk is shorter than its header says (" + std::to_string(data.size()) +
                                   " of " + std::to_string(data_bytes_) + " bytes)");
        }
    }
    // An empty data chunk passes, since 0 has no remainder, and gives an empty string.
    if (data.size() % format_.block_align != 0)
        return std::unexpected("data chunk ends inside a sample frame (" + std::to_string(data.size()) + " bytes)");
    return data;
}

}  // namespace velmora::pipeline::wav
