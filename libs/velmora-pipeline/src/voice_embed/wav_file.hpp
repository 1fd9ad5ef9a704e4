#pragma once
// A small RIFF/WAVE reader: the header first, the samples only when asked. Sample data is read as
// the file holds it, never sized from what the header claims.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::pipeline::wav {

struct Format {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t block_align = 0;
    bool is_float = false;  // IEEE float samples, else integer PCM
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class File {
public:
    // Errors are the reader's own texts (the operating system's for an unopenable file).
    static std::expected<File, std::string> open(const std::filesystem::path& path);

    const Format& format() const { return format_; }
    // The data chunk's bytes, in file order.
    std::expected<std::string, std::string> read_data();

private:
    std::unique_ptr<std::FILE, FileCloser> file_;
    Format format_;
    std::uint64_t data_bytes_ = 0;  // as the header declares
};

}  // namespace velmora::pipeline::wav
