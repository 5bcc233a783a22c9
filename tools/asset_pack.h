#pragma once
// Packs a folder into asset map form: one key per file, one Brotli stream per distinct content.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellor::assetgen {

struct PackedMap {
    std::vector<std::vector<std::uint8_t>> streams;            // distinct contents, Brotli-compressed
    std::vector<std::pair<std::string, std::size_t>> keys;     // key -> index into streams, sorted by key
    std::uint64_t plain_bytes = 0;                             // sum of all files' sizes
};

// Every regular file under `root`, keyed "/" + its path relative to `root` with "/" separators.
// Byte-identical files share one stream. Throws std::runtime_error on a read or compression failure.
PackedMap pack_folder(const std::filesystem::path& root);

// Brotli at the best quality, with a window just large enough for the file; throws on failure.
std::vector<std::uint8_t> brotli_compress(const std::string& bytes);

// C++ source defining `const std::span<const vellor::AssetEntry> vellor::generated::<symbol>`.
std::string emit_map_source(const PackedMap& map, const std::string& symbol);

// C++ source defining `const std::span<const std::uint8_t> vellor::generated::<symbol>` over `bytes`.
std::string emit_bytes_source(const std::string& bytes, const std::string& symbol);

}  // namespace vellor::assetgen
