#include "asset_pack.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace vellor::assetgen {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return buf.str();
}

// Every generated stream is decoded once more, so a faulty encoder never reaches the executable.
bool round_trips(const std::vector<std::uint8_t>& stream, const std::string& plain) {
    std::string out(plain.size(), '\0');
    std::size_t out_size = out.size();
    auto result = BrotliDecoderDecompress(stream.size(), stream.data(), &out_size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    return result == BROTLI_DECODER_RESULT_SUCCESS && out_size == plain.size() && out == plain;
}

void append_array(std::string& out, const std::uint8_t* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        out += "0x";
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
        out += (i % 24 == 23) ? ",\n" : ",";
    }
}

// A C++ string literal holding `s` byte for byte.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            const char oct[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                static_cast<char>('0' + (c & 7)), 0};
            out += oct;
        }
    }
    return out + "\"";
}

}  // namespace

std::vector<std::uint8_t> brotli_compress(const std::string& bytes) {
    // The smallest window that holds the whole file: same compression, and the decoder then needs
    // a ring buffer of about the file's size instead of 16 MiB.
    int lgwin = BROTLI_MIN_WINDOW_BITS;
    while (lgwin < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << lgwin) - 16 < bytes.size()) ++lgwin;
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, lgwin, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    if (!round_trips(out, bytes)) throw std::runtime_error("brotli stream does not decode to its file");
    return out;
}

PackedMap pack_folder(const fs::path& root) {
    if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/";
        key += fs::relative(entry.path(), root).generic_string();
        files.emplace_back(std::move(key), entry.path());
    }
    std::sort(files.begin(), files.end());

    PackedMap map;
    std::map<std::string, std::size_t> by_content;
    for (const auto& [key, path] : files) {
        std::string bytes = read_file(path);
        map.plain_bytes += bytes.size();
        auto [it, added] = by_content.try_emplace(bytes, map.streams.size());
        if (added) map.streams.push_back(brotli_compress(bytes));
        map.keys.emplace_back(key, it->second);
    }
    return map;
}

std::string emit_map_source(const PackedMap& map, const std::string& symbol) {
    std::string out =
        "// Generated from the web content folder at build time. Do not edit.\n"
        "#include \"assets.h\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < map.streams.size(); ++i) {
        out += "const unsigned char s";
        out += std::to_string(i);
        out += "[] = {\n";
        append_array(out, map.streams[i].data(), map.streams[i].size());
        out += "};\n\n";
    }
    out += "const vellor::AssetEntry entries[] = {\n";
    for (const auto& [key, index] : map.keys) {
        std::string s = "s";
        s += std::to_string(index);
        out += "    {";
        out += quote(key);
        out += ", {" + s + ", sizeof " + s + "}},\n";
    }
    if (map.keys.empty()) out += "    {\"\", {}},\n";  // an array needs one element; the span below skips it
    out += "};\n\n}  // namespace\n\nnamespace vellor::generated {\n";
    out += "extern const std::span<const AssetEntry> " + symbol + ";\n";
    out += "const std::span<const AssetEntry> " + symbol + "{entries, " + std::to_string(map.keys.size()) + "};\n";
    out += "}  // namespace vellor::generated\n";
    return out;
}

std::string emit_bytes_source(const std::string& bytes, const std::string& symbol) {
    std::string out =
        "// Generated at build time. Do not edit.\n"
        "#include <cstdint>\n#include <span>\n\nnamespace {\n\nconst std::uint8_t bytes[] = {\n";
    append_array(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (bytes.empty()) out += "0";
    out += "};\n\n}  // namespace\n\nnamespace vellor::generated {\n";
    out += "extern const std::span<const std::uint8_t> " + symbol + ";\n";
    out += "const std::span<const std::uint8_t> " + symbol + "{bytes, " + std::to_string(bytes.size()) + "};\n";
    out += "}  // namespace vellor::generated\n";
    return out;
}

}  // namespace vellor::assetgen
