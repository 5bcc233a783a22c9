/*
 * Tests the path from a request URL to a served asset. request_path removes scheme and host, query
 * and fragment, and one leading and one trailing slash, then percent-decodes into valid UTF-8.
 * asset_key normalises the segments, and candidate_keys lists the keys to try in order.
 * resolve_asset takes the first candidate whose stream decompresses, and serve_asset wraps that
 * body with a sniffed Content-Type and the origin header. Further tests cover broken streams,
 * sharing of identical streams in the fixture map, a randomised check that every request ends on a
 * real key, and the embedded map.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "asset_pack.h"
#include "assets.h"
#include "config.h"

namespace vellor::generated {
extern const std::span<const AssetEntry> fixture_site;
}

namespace vellor {
namespace {

// Built once on first use and shared by every test in this file, so the fixture is not rebuilt per
// test.
const AssetMap& site() {
    static const AssetMap map(generated::fixture_site);
    return map;
}

std::string header(const HttpResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<none>";
}

// The cases trace the steps in order. The cut at the first '?' or '#' comes before decoding, so
// "/a#b?c" gives "a". Malformed escapes such as "%2" or "%zz" stay literal. Bytes that do not form
// valid UTF-8 become replacement characters. "/%2F" gives "/" because the trailing-slash step ran
// while the text was still "%2F".
TEST(RequestPath, StepsInOrder) {
    struct Case {
        std::string_view url, path;
    } cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"http://vellor.localhost", "index.html"},
        {"http://vellor.localhost/", "index.html"},
        {"http://vellor.localhost/x?y", "x"},
        {"/index.html#apps", "index.html"},
        {"/assets/vq-zoomhud.js?v=2&x=/y", "assets/vq-zoomhud.js"},
        {"/a#b?c", "a"},
        {"/vellor-filters/", "vellor-filters"},
        {"/vellor%2Dfilters/index.html", "vellor-filters/index.html"},
        {"/vellor%2dfilters", "vellor-filters"},
        {"/a%2", "a%2"},
        {"/a%zz%", "a%zz%"},
        {"/notes/read%20me.txt", "notes/read me.txt"},
        {"/notes/%C3%BCber.txt", "notes/\xC3\xBC" "ber.txt"},
        {"/%FF", "\xEF\xBF\xBD"},
        {"/%E2%82x", "\xEF\xBF\xBDx"},                          // truncated sequence: one replacement
        {"/%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong form: each byte replaced
        {"/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"/%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"//x", "/x"},      // only one leading "/" goes
        {"/x//", "x/"},     // only one trailing "/" goes
        {"/%2F", "/"},      // decoding comes after the trailing "/" step
        {"/a/b/", "a/b"},
    };
    // Each failure prints the offending URL.
    for (const auto& c : cases) EXPECT_EQ(request_path(c.url), c.path) << c.url;
}

// Backslashes count as separators, and empty and "." segments are dropped. ".." is kept as a
// literal segment, so it names a key rather than climbing out. The result always starts with "/",
// and "" maps to "/".
TEST(AssetKey, SegmentsAreNormalisedButDotDotStays) {
    struct Case {
        std::string_view x, key;
    } cases[] = {
        {"index.html", "/index.html"},   {"a/b", "/a/b"},         {"a\\b", "/a/b"},
        {"./a//b/.", "/a/b"},            {"../x", "/../x"},       {"a/../b", "/a/../b"},
        {"", "/"},                       {"/", "/"},              {"a\\.\\\\b/", "/a/b"},
        {"...", "/..."},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_key(c.x), c.key) << c.x;
    // The order is exact key, then the key with ".html", then the folder's index.html, and the
    // start page last as the fallback.
    EXPECT_EQ(candidate_keys("vellor-filters"),
              (std::vector<std::string>{"/vellor-filters", "/vellor-filters.html", "/vellor-filters/index.html",
                                        "/index.html"}));
}

// "/Index.html" falls back to the start page because keys match case-sensitively. The manifest is
// served as text/html because its extension has no entry in the type table, and "picture.dat" gets
// image/png from its content. "missing.js" shows that the type follows the resolved asset, not the
// requested name.
TEST(ServeAsset, EdgeCasesOfTheStudio) {
    struct Case {
        std::string_view url, key, type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"http://vellor.localhost/", "/index.html", "text/html"},
        {"/vellor-filters/", "/vellor-filters/index.html", "text/html"},
        {"/index.html#apps", "/index.html", "text/html"},
        {"/assets/vq-zoomhud.js?v=1.0.0", "/assets/vq-zoomhud.js", "text/javascript"},
        {"/vellor%2Dfilters/index.html", "/vellor-filters/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},
        {"/vellor-filters/missing.png", "/index.html", "text/html"},
        {"/vellor-filters/manifest.webmanifest", "/vellor-filters/manifest.webmanifest", "text/html"},
        {"/assets/picture.dat", "/assets/picture.dat", "image/png"},
        {"/assets/appicons/one-180.png", "/assets/appicons/one-180.png", "image/png"},
        {"/page", "/page.html", "text/html"},
        {"/drawing.svg", "/drawing.svg", "image/svg+xml"},
        {"/notes/read%20me.txt", "/notes/read me.txt", "text/plain"},
        {"/notes/%C3%BCber.txt", "/notes/\xC3\xBC" "ber.txt", "text/plain"},
        {"/data/list.json", "/data/list.json", "application/json"},
        {"/styles\\site.css", "/styles/site.css", "text/css"},
        {"/./styles//site.css", "/styles/site.css", "text/css"},
        {"/styles/../index.html", "/index.html", "text/html"},  // ".." names no key: start page
        {"/../../etc/passwd", "/index.html", "text/html"},
        {"/vellor-filters/missing.js", "/index.html", "text/html"},  // the start page is typed by its content
    };
    // Comparing with lookup_asset shows that the resolved body is exactly the decompressed stream
    // of the key it reports.
    for (const auto& c : cases) {
        auto found = resolve_asset(site(), c.url);
        EXPECT_EQ(found.key, c.key) << c.url;
        EXPECT_EQ(found.body, lookup_asset(site(), c.key).value()) << c.url;
        auto response = serve_asset(site(), c.url, APP_ORIGIN);
        EXPECT_EQ(response.status, 200) << c.url;
        EXPECT_EQ(header(response, "Content-Type"), c.type) << c.url;
        EXPECT_EQ(response.body, found.body) << c.url;
    }
}

// The two headers must be exactly these, in this order, with the origin echoed exactly as passed
// in.
TEST(ServeAsset, ResponseCarriesExactlyTypeAndOrigin) {
    auto r = serve_asset(site(), "/vellor-filters/index.html", "http://vellor.localhost");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "http://vellor.localhost"}));
    EXPECT_EQ(r.body, "<!doctype html>\n<html lang=\"de\"><title>Studio</title></html>\n");
}

// content_type tries content signatures first and falls back to the extension, except that .svg is
// never sniffed. HTML sniffing skips leading whitespace and needs a space or '>' after a known
// tag. Extensions match case-sensitively, and a name with no '.' is used whole as the extension
// ("js" gives text/javascript). Anything unmatched defaults to text/html, so .png without a PNG
// signature, ".webmanifest" and "README" all give text/html.
TEST(ContentType, SignatureFirstThenExtension) {
    using namespace std::string_literals;
    const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
    const std::string mp4 = "\0\0\0\x20" "ftypisom\0\0\x02\0"s;
    const std::string webm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s;
    struct Case {
        std::string p, body, type;
    } cases[] = {
        {"a.bin", png, "image/png"},
        {"logo.txt", png, "image/png"},
        {"x.svg", png, "image/svg+xml"},  // .svg is never sniffed
        {"p.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"p", "GIF89a....", "image/gif"},
        {"p", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"f.woff", "wOFF\0\1\0\0"s, "application/font-woff"},
        {"v.mov", mp4, "video/mp4"},
        {"v", webm, "video/webm"},
        {"a.js", "PK\x03\x04rest", "application/zip"},
        {"d.json", "%PDF-1.7", "application/pdf"},
        {"x.js", "\t\n\f\r <html>", "text/html"},
        {"x.js", "<!DOCTYPE html>", "text/html"},
        {"x.js", "<!doctype html>", "text/html"},
        {"x.css", "<p class=a>", "text/html"},
        {"x.css", "<br>", "text/html"},
        {"x.css", "<!-- c -->", "text/html"},
        {"x.css", "<a", "text/css"},          // a prefix needs a space or ">" after it
        {"x.css", "<abbr>", "text/css"},
        {"x.css", "<svg>", "text/css"},
        {"x.bin", "data", "application/octet-stream"},
        {"x.css", "", "text/css"},   {"x.less", "", "text/css"},  {"x.sass", "", "text/css"},
        {"x.styl", "", "text/css"},  {"x.csv", "", "text/csv"},   {"x.html", "", "text/html"},
        {"x.ico", "", "image/vnd.microsoft.icon"},                 {"x.js", "", "text/javascript"},
        {"x.mjs", "", "text/javascript"},                          {"x.json", "", "application/json"},
        {"x.jsonld", "", "application/ld+json"},                   {"x.mp4", "", "video/mp4"},
        {"x.rtf", "", "application/rtf"},                          {"x.svg", "", "image/svg+xml"},
        {"x.txt", "", "text/plain"},
        {"x.JS", "", "text/html"},   // extensions compare exactly
        {"x.png", "", "text/html"},  {"x.webmanifest", "{}", "text/html"},
        {"README", "", "text/html"}, {"js", "", "text/javascript"},  // no ".": all of P
        {"a.b/c", "", "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type(c.p, c.body), c.type) << c.p << " / " << c.body;
}

// Keeps the keys and streams in vectors inside this object, not in the entries. map() rebuilds
// `entries` from them on every call before handing them to AssetMap.
struct OwnedStreams {
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<std::string> keys;
    std::vector<AssetEntry> entries;
    void add(std::string key, std::vector<std::uint8_t> stream) {
        keys.push_back(std::move(key));
        streams.push_back(std::move(stream));
    }
    AssetMap map() {
        entries.clear();
        for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], streams[i]});
        return AssetMap(entries);
    }
};

// "/page" is not Brotli, "/page.html" lacks its last byte, and "/other" carries one extra trailing
// byte. All three count as absent, just like a key that does not exist.
TEST(Lookup, BrokenStreamCountsAsAbsentAndTheLookupMovesOn) {
    auto good = assetgen::brotli_compress("<b>page folder</b>");
    ASSERT_GT(good.size(), 2u);
    // Dropping the final byte leaves an incomplete stream.
    std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
    auto trailing = good;
    trailing.push_back(0x00);
    OwnedStreams owned;
    owned.add("/index.html", assetgen::brotli_compress("<!doctype html>start"));
    owned.add("/page", {0xFF, 0xFF, 0xFF, 0xFF});  // not Brotli
    owned.add("/page.html", truncated);
    owned.add("/page/index.html", good);
    owned.add("/other", trailing);
    auto map = owned.map();
    EXPECT_FALSE(lookup_asset(map, "/page"));
    EXPECT_FALSE(lookup_asset(map, "/page.html"));
    EXPECT_FALSE(lookup_asset(map, "/other"));
    EXPECT_FALSE(lookup_asset(map, "/absent"));
    EXPECT_EQ(lookup_asset(map, "/page/index.html"), "<b>page folder</b>");

    // The candidates are "/page", "/page.html" and "/page/index.html". The first two are
    // unreadable, so the third one wins.
    auto found = resolve_asset(map, "/page");
    EXPECT_EQ(found.key, "/page/index.html");
    // None of the candidates for "other" is readable except the final start-page fallback, so the
    // start page is served.
    auto served = serve_asset(map, "/other", APP_ORIGIN);
    EXPECT_EQ(served.body, "<!doctype html>start");
}

// A start page that cannot be decoded leaves nothing to fall back to, so the response is 404 with
// an empty body.
TEST(Lookup, MapWithoutReadableStartPageAnswersNotFound) {
    OwnedStreams owned;
    owned.add("/index.html", {0x01, 0x02});
    auto map = owned.map();
    auto r = serve_asset(map, "/", APP_ORIGIN);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
}

TEST(FixtureMap, IdenticalFilesShareOneStream) {
    const auto& map = site();
    // find is exact and case-sensitive, so "/Index.html" is absent below.
    auto one = map.find("/assets/appicons/one-180.png"), two = map.find("/assets/appicons/two-180.png"),
         three = map.find("/assets/icons/three.png"), four = map.find("/assets/icons/four.png"),
         five = map.find("/assets/icons/five.png");
    ASSERT_TRUE(one && two && three && four && five);
    // Equal data() pointers prove the entries share storage, not just equal bytes.
    EXPECT_EQ(one->data(), two->data());
    EXPECT_EQ(one->data(), three->data());
    EXPECT_EQ(four->data(), five->data());
    EXPECT_NE(one->data(), four->data());
    EXPECT_EQ(map.size(), 16u);
    // 16 keys but 13 streams: one, two and three share a single stream, saving 2, and four and
    // five share another, saving 1.
    EXPECT_EQ(map.distinct_streams(), 13u);
    EXPECT_EQ(lookup_asset(map, "/assets/appicons/two-180.png"), lookup_asset(map, "/assets/icons/three.png"));
    EXPECT_FALSE(map.find("/Index.html"));
}

// Any request, however odd, resolves to a key of the map and never reaches anything else.
TEST(ResolveProperty, RandomRequestsAlwaysEndOnAKeyOfTheMap) {
    // Real keys are collected so that every third URL starts from an existing key before the noise
    // pieces are added.
    const auto& map = site();
    std::vector<std::string> keys;
    for (const auto& e : map.entries()) keys.emplace_back(e.key);
    const std::vector<std::string> pieces = {"/", "\\", ".", "..", "%", "%2", "%2F", "%5C", "%2e%2e", "%C3", "%FF",
                                             "?", "#", "index", ".html", "vellor-filters", "assets", "a", "Z",
                                             "\xC3\xBC", "\x80", "%00", "http://vellor.localhost", " "};
    // A fixed seed makes every run generate the same 20000 URLs.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        std::string url;
        if (i % 3 == 0) url = keys[rng() % keys.size()];
        int n = static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) {
            const auto& piece = pieces[rng() % pieces.size()];
            // An empty URL takes the piece at position 0. Otherwise the piece goes anywhere,
            // including after the last character.
            url.insert(url.empty() ? 0 : rng() % (url.size() + 1), piece);
        }
        auto found = resolve_asset(map, url);
        // ASSERT stops at the first bad URL instead of reporting thousands.
        ASSERT_TRUE(map.find(found.key)) << url;
        ASSERT_EQ(found.body, *lookup_asset(map, found.key)) << url;
        auto r = serve_asset(map, url, APP_ORIGIN);
        // 200 is expected every time because the fixture's start page decodes, so the fallback
        // always succeeds.
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.headers.size(), 2u);
    }
}

TEST(EmbeddedMap, StartPageIsTheFixedDocument) {
    // Checks the map that is actually embedded, not the fixture.
    const auto& map = embedded_assets();
    auto start = lookup_asset(map, "/index.html");
    ASSERT_TRUE(start);
    EXPECT_EQ(*start,
              "<!doctype html><meta charset=\"utf-8\"><title>Vellor Filters</title>"
              "<style>html,body{margin:0;background:#181818}</style>"
              "<script>location.replace(\"vellor-filters/index.html\")</script>\n");
    // The exact length also catches changes that the string comparison would print less clearly.
    EXPECT_EQ(start->size(), 182u);
    auto r = serve_asset(map, "http://vellor.localhost/", APP_ORIGIN);
    EXPECT_EQ(r.body, *start);
    EXPECT_EQ(header(r, "Content-Type"), "text/html");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://vellor.localhost");
}

TEST(EmbeddedMap, EveryStreamDecodesAndThePagesKeysAreTypedAsServed) {
    const auto& map = embedded_assets();
    // A stream that fails to decode would silently turn its key into a start-page fallback, so
    // every entry is checked directly.
    for (const auto& e : map.entries()) EXPECT_TRUE(brotli_decompress(e.stream)) << e.key;
    struct Case {
        std::string_view key, type;
    } cases[] = {
        {"/vellor-filters/index.html", "text/html"},
        {"/vellor-filters/manifest.webmanifest", "text/html"},
        {"/assets/vq-zoomhud.js", "text/javascript"},
        {"/assets/logo-word-white.png", "image/png"},
        {"/assets/logo-mark-white.png", "image/png"},
        {"/assets/appicons/vellor-filters-180.png", "image/png"},
        {"/assets/appicons/vellor-filters-512.png", "image/png"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(map.find(c.key)) << c.key;
        auto r = serve_asset(map, c.key, APP_ORIGIN);
        EXPECT_EQ(header(r, "Content-Type"), c.type) << c.key;
        EXPECT_EQ(r.body, *lookup_asset(map, c.key));
    }
    // A trailing slash resolves to the folder's index.html through candidate_keys.
    EXPECT_EQ(resolve_asset(map, "/vellor-filters/").key, "/vellor-filters/index.html");
}

}  // namespace
}  // namespace vellor
