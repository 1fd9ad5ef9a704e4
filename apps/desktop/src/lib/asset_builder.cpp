#include "velmora/desktop/lib/asset_builder.hpp"

#include <algorithm>
#include <system_error>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

std::string hex_to_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

core::Result<std::string> brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return core::fail_message("Brotli compression failed");
    out.resize(size);
    return out;
}

// A src attribute in the opening tag text (between "<script" and ">").
bool has_src_attribute(std::string_view tag) {
    std::string t = lower_ascii(tag);
    for (std::size_t at = t.find("src"); at != std::string::npos; at = t.find("src", at + 3)) {
        bool starts = at > 0 && (t[at - 1] == ' ' || t[at - 1] == '\t' || t[at - 1] == '\n' || t[at - 1] == '\r');
        std::size_t after = at + 3;
        while (after < t.size() && (t[after] == ' ' || t[after] == '\t' || t[after] == '\n')) ++after;
        if (starts && (after >= t.size() || t[after] == '=' || t[after] == '>' || t[after] == ' ')) return true;
    }
    return false;
}

}  // namespace

std::string script_digest_source(std::string_view bytes) {
    return "'sha256-" + core::base64_encode(hex_to_bytes(core::sha256_hex(bytes))) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::string lower = lower_ascii(html);
    std::size_t pos = 0;
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = lower.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::size_t close = lower.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        std::string_view tag = html.substr(pos + 7, tag_end - pos - 7);
        if (!has_src_attribute(tag)) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return out;
}

AssetTable BuiltAssetTable::view() const {
    AssetTable t;
    for (const BuiltAsset& a : assets) t.assets.push_back({a.key, a.compressed, a.size});
    t.script_digests = script_digests;
    t.inline_digests = inline_digests;
    return t;
}

core::Result<BuiltAssetTable> build_asset_table(const fs::path& dist) {
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) return core::fail(core::VelmoraError::io_error(dist, core::IoKind::NotFound, "not a folder"));
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    if (ec) return core::fail(core::VelmoraError::from_error_code(dist, ec));

    BuiltAssetTable table;
    for (const fs::path& file : files) {
        auto bytes = core::read_file_bytes(file);
        if (!bytes) return std::unexpected(bytes.error());
        BuiltAsset asset;
        asset.key = "/" + fs::relative(file, dist).generic_string();
        asset.size = bytes->size();
        auto packed = brotli_compress(*bytes);
        if (!packed) return std::unexpected(packed.error());
        asset.compressed = std::move(*packed);
        std::string ext = lower_ascii(file.extension().string());
        if (ext == ".js" || ext == ".mjs") table.script_digests.push_back(script_digest_source(*bytes));
        if (ext == ".html" || ext == ".htm") {
            auto& list = table.inline_digests[asset.key];
            for (const std::string& s : inline_scripts(*bytes)) list.push_back(script_digest_source(s));
        }
        table.assets.push_back(std::move(asset));
    }
    std::sort(table.assets.begin(), table.assets.end(), [](auto& a, auto& b) { return a.key < b.key; });
    std::sort(table.script_digests.begin(), table.script_digests.end());
    return table;
}

std::string asset_table_source(const BuiltAssetTable& table) {
    auto quote = [](std::string_view s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
            else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\{:03o}", c);
            else out += static_cast<char>(c);
        }
        return out + "\"";
    };
    std::string src = "// Generated from the page's dist folder at build time; do not edit.\n"
                      "#include \"velmora/desktop/lib/assets.hpp\"\n\nnamespace {\n";
    for (std::size_t i = 0; i < table.assets.size(); ++i) {
        const std::string& c = table.assets[i].compressed;
        src += fmt::format("alignas(8) const unsigned char kAsset{}[{}] = {{", i, std::max<std::size_t>(c.size(), 1));
        for (std::size_t j = 0; j < c.size(); ++j)
            src += fmt::format("{}{}", j % 24 == 0 ? "\n" : "", static_cast<unsigned>(static_cast<unsigned char>(c[j]))) + ",";
        src += "};\n";
    }
    src += "}  // namespace\n\nnamespace velmora::desktop {\n\nconst AssetTable& builtin_asset_table() {\n"
           "    static const AssetTable table = [] {\n        AssetTable t;\n";
    for (std::size_t i = 0; i < table.assets.size(); ++i)
        src += fmt::format("        t.assets.push_back({{{}, std::string_view(reinterpret_cast<const char*>(kAsset{}), {}), {}}});\n",
                           quote(table.assets[i].key), i, table.assets[i].compressed.size(), table.assets[i].size);
    for (const std::string& d : table.script_digests) src += fmt::format("        t.script_digests.push_back({});\n", quote(d));
    for (const auto& [key, list] : table.inline_digests) {
        src += fmt::format("        t.inline_digests[{}];\n", quote(key));
        for (const std::string& d : list) src += fmt::format("        t.inline_digests[{}].push_back({});\n", quote(key), quote(d));
    }
    src += "        return t;\n    }();\n    return table;\n}\n\n}  // namespace velmora::desktop\n";
    return src;
}

}  // namespace velmora::desktop
