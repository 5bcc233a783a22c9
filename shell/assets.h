#pragma once
// The asset map: every file of the web content, compiled into the executable as Brotli streams.
// The map only points at read-only data of the executable; nothing is copied, and each lookup
// decompresses its stream afresh into a buffer of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellor {

// One key and the Brotli stream it names. Keys of byte-identical files point at the same stream.
struct AssetEntry {
    std::string_view key;                  // "/index.html", "/vellor-filters/index.html", ...
    std::span<const std::uint8_t> stream;  // one Brotli stream (RFC 7932)
};

// Immutable after construction; safe to read from any number of threads.
class AssetMap {
public:
    AssetMap() = default;
    // `entries` and the bytes they point at must outlive the map (static data of the executable).
    // Keys are sorted for lookup; a repeated key keeps its first entry.
    explicit AssetMap(std::span<const AssetEntry> entries);

    // The stream stored under `key` (byte-exact, case-sensitive), or nothing.
    std::optional<std::span<const std::uint8_t>> find(std::string_view key) const;
    // All entries, sorted by key.
    std::span<const AssetEntry> entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    // Number of different streams (shared streams counted once).
    std::size_t distinct_streams() const;

private:
    std::vector<AssetEntry> entries_;
};

// The map generated from dist/ when the program was built.
const AssetMap& embedded_assets();

// Decompresses one Brotli stream; nothing when the stream is not a complete, valid stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// The file stored under `key`, decompressed; nothing when the key is absent or its stream is broken.
std::optional<std::string> lookup_asset(const AssetMap& map, std::string_view key);

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The path P of a request (query and fragment cut, one trailing "/" removed, percent-decoded as UTF-8
// with U+FFFD for invalid sequences, empty -> "index.html", one leading "/" removed).
// `request_url` is a full URL ("http://vellor.localhost/x?y") or an origin-form target ("/x?y").
std::string request_path(std::string_view request_url);

// key(x): "/" + the segments of x split at "/" or "\", empty and "." segments dropped, ".." kept.
std::string asset_key(std::string_view x);

// The four candidate keys for P, in the order they are tried.
std::vector<std::string> candidate_keys(std::string_view p);

// A resolved request: the path P, the key that answered and its bytes. `key` is empty only when not
// even the start page decompresses.
struct ResolvedAsset {
    std::string path;
    std::string key;
    std::string body;
};
ResolvedAsset resolve_asset(const AssetMap& map, std::string_view request_url);

// Content type from P and the found bytes: file signature first (not for ".svg"), then the extension.
std::string content_type(std::string_view p, std::string_view body);

// Answers one request to the app origin: status 200, "Content-Type", "Access-Control-Allow-Origin".
HttpResponse serve_asset(const AssetMap& map, std::string_view request_url, std::string_view app_origin);

}  // namespace vellor
