/*
 * Serves the embedded web assets: AssetMap keeps Brotli-compressed entries sorted by key for
 * binary search, and lookup_asset finds one and decompresses it. serve_asset turns a request URL
 * into a normalised path, tries a short list of keys derived from it and takes the first that
 * exists and decodes. It types the body by its leading bytes, or else by the path's extension, and
 * returns a response with status, Content-Type and an Access-Control-Allow-Origin header. Nothing
 * here has mutable state beyond the map built once by embedded_assets.
 */
#include "assets.h"

#include <algorithm>
#include <array>
#include <set>

#include <brotli/decode.h>

namespace vellor {

namespace generated {
// Written by the asset map generator from dist/ (see tools/).
extern const std::span<const AssetEntry> dist_assets;
}  // namespace generated

// The stable sort keeps the generator's order among equal keys, so unique keeps the first listed
// entry for each key; find's binary search relies on this order.
AssetMap::AssetMap(std::span<const AssetEntry> entries) : entries_(entries.begin(), entries.end()) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
    auto same_key = [](const AssetEntry& a, const AssetEntry& b) { return a.key == b.key; };
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same_key), entries_.end());
}

std::optional<std::span<const std::uint8_t>> AssetMap::find(std::string_view key) const {
    // lower_bound gives the first entry whose key is not less than the requested one; e.g. "/a"
    // may land on "/a.html", which the equality check below rejects.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return std::nullopt;
    return it->stream;
}

std::size_t AssetMap::distinct_streams() const {
    std::set<const std::uint8_t*> seen;
    // Entries sharing one stream, by data pointer, are counted once.
    for (const auto& e : entries_) seen.insert(e.stream.data());
    return seen.size();
}

const AssetMap& embedded_assets() {
    // A function-local static: built on first call, with the language making that first
    // initialisation happen once even under concurrent calls.
    static const AssetMap map(generated::dist_assets);
    return map;
}

// Decodes in 64 KiB steps, appending each step's output; the loop repeats only while the decoder
// needs more output space, so a stream cut short ends with a result other than success and yields
// nullopt.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t avail_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::array<std::uint8_t, 64 * 1024> chunk;
    BrotliDecoderResult result;
    do {
        std::size_t avail_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Bytes after the end of the stream mean it is not the stream of one file.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

std::optional<std::string> lookup_asset(const AssetMap& map, std::string_view key) {
    auto stream = map.find(key);
    if (!stream) return std::nullopt;
    return brotli_decompress(*stream);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A "%" followed by two hex digits becomes one byte, e.g. "%41" gives 'A'; any other "%"
        // is kept as it stands.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // Lead bytes C2–DF take one continuation byte, E0–EF two, F0–F4 three; C0, C1, F5–FF and
        // lone continuation bytes each become one U+FFFD.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // Narrower bounds on the second byte keep out overlong forms (E0, F0), surrogates (ED)
            // and code points above U+10FFFF (F4).
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.append(replacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
            if (j >= n || byte(j) < lower || byte(j) > upper) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, j - i));
        } else {
            out.append(replacement);  // the offending byte starts the next round
        }
        // After a failure j points at the byte that broke the sequence, so it is read again; e.g.
        // "\xE2\x82A" gives U+FFFD followed by 'A'.
        i = j;
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_at(std::string_view s, std::size_t at, std::string_view prefix) {
    return s.size() >= at + prefix.size() && s.substr(at, prefix.size()) == prefix;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// After leading whitespace, a prefix matches ignoring letter case only when a space or '>' follows
// it: "  <html>" matches, "<a2" does not.
bool looks_like_html(std::string_view body) {
    static constexpr std::array<std::string_view, 17> prefixes = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    std::size_t i = 0;
    while (i < body.size() && (body[i] == '\t' || body[i] == '\n' || body[i] == '\f' || body[i] == '\r' ||
                               body[i] == ' '))
        ++i;
    for (std::string_view prefix : prefixes) {
        // One byte past the prefix must exist, since the character after it is checked.
        if (body.size() < i + prefix.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < prefix.size() && same; ++k) same = ascii_upper(body[i + k]) == prefix[k];
        char next = body[i + prefix.size()];
        if (same && (next == ' ' || next == '>')) return true;
    }
    return false;
}

// MP4 by a "ftyp" box at bytes 4–7 whose brand at bytes 8–11 is in the list.
bool is_mp4(std::string_view b) {
    if (b.size() < 12 || b.substr(4, 4) != "ftyp") return false;
    static constexpr std::array<std::string_view, 17> brands = {
        "avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41",
        "mp42", "mp4v", "mp71", "MSNV", "M4V ", "F4V ", "F4P "};
    std::string_view brand = b.substr(8, 4);
    return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

bool is_webm(std::string_view b) {
    // The EBML header bytes, plus "webm" within the first 64 bytes.
    return starts_with_at(b, 0, "\x1A\x45\xDF\xA3") && b.substr(0, 64).find("webm") != std::string_view::npos;
}

// File signatures, in the order they are tried.
std::optional<std::string_view> type_by_signature(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts_with_at(b, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
    if (starts_with_at(b, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with_at(b, 0, "GIF87a"sv) || starts_with_at(b, 0, "GIF89a"sv)) return "image/gif";
    // RIFF is checked twice, for WEBP here and for WAVE further down, by the type at byte 8.
    if (starts_with_at(b, 0, "RIFF"sv) && starts_with_at(b, 8, "WEBP"sv)) return "image/webp";
    if (starts_with_at(b, 0, "BM"sv) && b.size() >= 14) return "image/bmp";
    if (starts_with_at(b, 0, "wOFF"sv)) return "application/font-woff";
    if (starts_with_at(b, 0, "wOF2"sv)) return "application/font-woff2";
    if (is_mp4(b)) return "video/mp4";
    if (is_webm(b)) return "video/webm";
    if (starts_with_at(b, 0, "OggS"sv)) return "audio/ogg";
    if (starts_with_at(b, 0, "RIFF"sv) && starts_with_at(b, 8, "WAVE"sv)) return "audio/x-wav";
    if (starts_with_at(b, 0, "ID3"sv)) return "audio/mpeg";
    if (starts_with_at(b, 0, "PK\x03\x04"sv) || starts_with_at(b, 0, "PK\x05\x06"sv) ||
        starts_with_at(b, 0, "PK\x07\x08"sv))
        return "application/zip";
    if (starts_with_at(b, 0, "\x1F\x8B\x08"sv)) return "application/gzip";
    if (starts_with_at(b, 0, "%PDF"sv)) return "application/pdf";
    // HTML is tried last, so any binary signature above wins.
    if (looks_like_html(b)) return "text/html";
    return std::nullopt;
}

std::string_view type_by_extension(std::string_view p) {
    // Takes the text after the last dot; with no dot the whole path is compared, so "README" finds
    // no row.
    std::size_t dot = p.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? p : p.substr(dot + 1);
    struct Row {
        std::string_view ext, type;
    };
    static constexpr std::array<Row, 17> table = {{
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"", "text/html"},
    }};
    // The row with an empty extension is skipped here; any path without a listed extension, e.g.
    // "a.b/c" or "README", gets text/html from the final return.
    for (const auto& row : table)
        if (!row.ext.empty() && row.ext == ext) return row.type;
    return "text/html";
}

}  // namespace

std::string request_path(std::string_view url) {
    // 1. Query and fragment are ignored.
    url = url.substr(0, url.find_first_of("?#"));
    // 2. The path below the origin: skip "scheme://authority" when the URL has one.
    if (auto sep = url.find("://"); sep != std::string_view::npos && url.substr(0, sep).find('/') == std::string_view::npos) {
        // The "://" counts as a scheme separator only when no '/' precedes it, so a path
        // containing "://" later is not cut.
        auto slash = url.find('/', sep + 3);
        url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    }
    // 3. One trailing "/".
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // 4. Percent-decoding, read as UTF-8.
    std::string p = utf8_lossy(percent_decode(url));
    // 5. The root is the start page.
    if (p.empty()) return "index.html";
    if (p.front() == '/') p.erase(0, 1);
    return p;
}

// Splits on '/' and '\\', drops empty and "." segments and joins the rest with a leading '/':
// "a//./b\\c" gives "/a/b/c", and an empty input gives "/".
std::string asset_key(std::string_view x) {
    std::string key;
    std::size_t start = 0;
    // The <= lets the last segment, after the final separator, be read.
    while (start <= x.size()) {
        std::size_t end = x.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = x.size();
        std::string_view segment = x.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            key.push_back('/');
            key.append(segment);
        }
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

// E.g. "studio" gives "/studio", "/studio.html", "/studio/index.html" and finally "/index.html",
// the start page as last resort.
std::vector<std::string> candidate_keys(std::string_view p) {
    std::string s(p);
    return {asset_key(s), asset_key(s + ".html"), asset_key(s + "/index.html"), asset_key("index.html")};
}

ResolvedAsset resolve_asset(const AssetMap& map, std::string_view request_url) {
    ResolvedAsset found;
    found.path = request_path(request_url);
    for (auto& key : candidate_keys(found.path)) {
        // A key whose stream fails to decode is skipped like a missing one; when none succeeds,
        // key and body stay empty.
        if (auto body = lookup_asset(map, key)) {
            found.key = std::move(key);
            found.body = std::move(*body);
            break;
        }
    }
    return found;
}

// Typing goes by the request path, not the resolved key: "studio" resolved to "/studio.html" has
// no extension, so if no signature matches it gets text/html.
std::string content_type(std::string_view p, std::string_view body) {
    // Paths ending in ".svg" skip signature sniffing and take their type from the extension table.
    if (!ends_with(p, ".svg"))
        if (auto type = type_by_signature(body)) return std::string(*type);
    return std::string(type_by_extension(p));
}

HttpResponse serve_asset(const AssetMap& map, std::string_view request_url, std::string_view app_origin) {
    ResolvedAsset found = resolve_asset(map, request_url);
    HttpResponse response;
    // Only a map without a readable start page gets here with no key.
    response.status = found.key.empty() ? 404 : 200;
    // For a 404 the body is empty, so no signature matches and the type comes from the path's
    // extension.
    response.headers = {{"Content-Type", content_type(found.path, found.body)},
                        {"Access-Control-Allow-Origin", std::string(app_origin)}};
    response.body = std::move(found.body);
    return response;
}

}  // namespace vellor
