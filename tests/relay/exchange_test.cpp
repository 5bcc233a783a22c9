// The relay's HTTPS exchange against a local portal on 127.0.0.1 (test root, host name mapped).
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base64.h"
#include "portal.h"
#include "relay.h"

using nlohmann::json;
using namespace vellor;
using namespace relay_test;

namespace {

// The Host value the portal must see on every request made through call(). Tests compare against
// it after the caller tried to send its own Host.
const std::string kPortalHost = "kv-portal.wolkenbucht.orvantek.studio";

// Every exchange test goes through here, with portal_url(path) as the address. A body of
// std::nullopt means no body at all, which differs from an empty string: BodiesAndContentLength
// shows nullopt sends no Content-Length, while "" sends "0".
RelayResult call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 std::optional<HeaderMap> headers = std::nullopt, const RelayOptions& opts = local_options()) {
    return perform_relay_request(method, portal_url(path), std::move(body), std::move(headers), opts);
}

// Records a non-fatal failure when the exchange failed and returns a default KvResponse. The
// calling test then keeps running, and its later expectations fail instead of the process crashing
// on a bad variant access.
KvResponse ok(const RelayResult& r) {
    if (auto* f = std::get_if<RelayFailure>(&r)) ADD_FAILURE() << "exchange failed: " << f->text;
    auto* resp = std::get_if<KvResponse>(&r);
    return resp ? *resp : KvResponse{};
}

// The mirror of ok(): it expects a RelayFailure. If a response came back instead, it reports that
// response's status and returns an empty text, so text comparisons fail visibly.
std::string failure(const RelayResult& r) {
    auto* f = std::get_if<RelayFailure>(&r);
    if (!f) {
        ADD_FAILURE() << "expected a failure, got status " << std::get<KvResponse>(r).status;
        return {};
    }
    return f->text;
}

// What the portal's echo route saw.
struct Seen {
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    bool tls = false;

    // Lower-cases each sent name before comparing, so lname must already be lower case. For
    // example, a sent "X-Mixed-Case" matches all("x-mixed-case"), but all("X-Mixed-Case") would
    // match nothing.
    std::vector<std::string> all(const std::string& lname) const {
        std::vector<std::string> v;
        for (auto& [n, val] : headers) {
            std::string l = n;
            for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (l == lname) v.push_back(val);
        }
        return v;
    }
    // Returns std::nullopt when the header is absent and the first value otherwise. A header sent
    // more than once is flagged, which is how tests catch a duplicated Host or Content-Length
    // line.
    std::optional<std::string> one(const std::string& lname) const {
        auto v = all(lname);
        if (v.size() > 1) ADD_FAILURE() << lname << " sent " << v.size() << " times";
        if (v.empty()) return std::nullopt;
        return v[0];
    }
};

// Turns the echo route's JSON reply into a Seen. The body travels base64-encoded so binary bytes
// survive JSON. rawHeaders is a flat list of name, value, name, value, so pairs are read two at a
// time; the i + 1 < size guard drops a trailing unpaired entry.
Seen echo(const RelayResult& r) {
    KvResponse resp = ok(r);
    EXPECT_EQ(resp.status, 200);
    json j = json::parse(body_of(resp));
    Seen s;
    s.method = j["method"];
    s.url = j["url"];
    s.body = *base64_decode(j["body"].get<std::string>());
    s.tls = j["tls"];
    auto raw = j["rawHeaders"];
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) s.headers.emplace_back(raw[i], raw[i + 1]);
    return s;
}

// Byte i holds i mod 251, so byte 250 is 250, byte 251 is 0 again and byte 252 is 1. The limit
// tests compare the portal's bytes route against this, so the route must produce the same
// sequence.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// The User-Agent the relay sends when the caller gave none is libcurl's default, "libcurl/" plus
// the version. It is built from the linked library at run time so the expectation matches whatever
// curl is in use.
const std::string kDefaultUserAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;

}  // namespace

// Any status the server answers with, 404, 500, 201 or 418 here, comes back as a KvResponse rather
// than a RelayFailure. Its header names are looked up in lower case.
TEST(Exchange, ErrorStatusesAreResults) {
    for (int status : {404, 500, 201, 418}) {
        KvResponse r = ok(call("GET", "status/" + std::to_string(status)));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.headers["x-trace"], "abc");
        EXPECT_EQ(json::parse(body_of(r)), json({{"error", "status " + std::to_string(status)}}));
    }
}

// The chunks arrive as one joined body. The transfer-encoding header stays in the map, but the
// trailer field sent after the last chunk must not be merged into the headers.
TEST(Exchange, ChunkedBodyJoinedAndTrailersLeftOut) {
    KvResponse r = ok(call("GET", "chunked"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "one,two,three");
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(r.headers.count("x-trailer"), 0u);
}

// HEAD gets headers but no body. The content-type of the 1000-byte resource still shows, while
// r.body stays empty.
TEST(Exchange, HeadHasNoBody) {
    KvResponse r = ok(call("HEAD", "bytes/1000"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
}

// A zero-length body yields an empty body text and not a failure. The portal's own content-length
// of "0" is passed through.
TEST(Exchange, EmptyBodyGivesEmptyText) {
    KvResponse r = ok(call("GET", "empty"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["x-empty"], "yes");
    EXPECT_EQ(r.headers["content-length"], "0");
}

// Caller header names keep their case on the wire. Host in any spelling, even repeated, is dropped
// in favour of the portal's own name, sent once. A caller's Content-Length is dropped too, so a
// GET without a body sends none. A header with an empty value is still sent, and no cookie is
// added.
TEST(Exchange, CallerHeadersPassedHostAndContentLengthDropped) {
    HeaderMap h{{"X-Mixed-Case", "Value 1"}, {"host", "evil.example"}, {"HOST", "evil2.example"},
                {"Content-Length", "99"}, {"cOnTeNt-LeNgTh", "5"}, {"x-empty", ""}, {"authorization", "Bearer t"}};
    Seen s = echo(call("GET", "echo/headers", std::nullopt, h));
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.url, "/echo/headers");
    EXPECT_EQ(s.all("x-mixed-case"), std::vector<std::string>{"Value 1"});
    bool exact_case = false;
    for (auto& [n, v] : s.headers) exact_case |= n == "X-Mixed-Case";
    EXPECT_TRUE(exact_case);
    EXPECT_EQ(s.one("host"), kPortalHost);
    EXPECT_EQ(s.one("content-length"), std::nullopt);
    EXPECT_EQ(s.one("x-empty"), "");
    EXPECT_EQ(s.one("authorization"), "Bearer t");
    EXPECT_EQ(s.one("cookie"), std::nullopt);
}

// Each default header is suppressed only by a caller header of the same name, compared
// case-insensitively. When the caller sends Range without Accept-Encoding, no Accept-Encoding is
// sent at all. Every case also checks that no Content-Type or Expect header is added.
TEST(Exchange, DefaultHeadersOnlyWhenTheCallerGaveNone) {
    struct Case {
        HeaderMap given;
        std::optional<std::string> ua, accept, accept_encoding;
    };
    const Case cases[] = {
        {{}, kDefaultUserAgent, "*/*", "gzip"},
        {{{"user-agent", "Studio/1.0"}}, "Studio/1.0", "*/*", "gzip"},
        {{{"User-Agent", "Studio/2.0"}}, "Studio/2.0", "*/*", "gzip"},
        {{{"accept", "application/json"}}, kDefaultUserAgent, "application/json", "gzip"},
        {{{"accept-encoding", "identity"}}, kDefaultUserAgent, "*/*", "identity"},
        {{{"Accept-Encoding", "br"}}, kDefaultUserAgent, "*/*", "br"},
        {{{"range", "bytes=0-9"}}, kDefaultUserAgent, "*/*", std::nullopt},
        {{{"Range", "bytes=5-"}, {"accept-encoding", "gzip"}}, kDefaultUserAgent, "*/*", "gzip"},
    };
    for (const auto& c : cases) {
        Seen s = echo(call("GET", "echo", std::nullopt, c.given));
        EXPECT_EQ(s.one("user-agent"), c.ua);
        EXPECT_EQ(s.one("accept"), c.accept);
        EXPECT_EQ(s.one("accept-encoding"), c.accept_encoding);
        EXPECT_EQ(s.one("content-type"), std::nullopt);
        EXPECT_EQ(s.one("expect"), std::nullopt);
    }
}

// Content-Length counts bytes, not characters: the UTF-8 string in the third case is 6 bytes. A
// 3,000,000-byte PATCH body must still arrive with a plain Content-Length and no
// Transfer-Encoding. No Content-Type is sent unless the caller supplies one.
TEST(Exchange, BodiesAndContentLength) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::optional<std::string> content_length;
    };
    const Case cases[] = {
        {"GET", std::nullopt, std::nullopt},
        {"POST", std::string(), "0"},
        {"POST", std::string("h\xc3\xa9llo"), "6"},
        {"PUT", std::string("{\"a\":1}"), "7"},
        {"DELETE", std::nullopt, std::nullopt},
        {"POST", std::nullopt, std::nullopt},
        {"PATCH", std::string(3000000, 'x'), "3000000"},
    };
    for (const auto& c : cases) {
        Seen s = echo(call(c.method, "echo", c.body));
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.body, c.body.value_or(""));
        EXPECT_EQ(s.one("content-length"), c.content_length) << c.method;
        EXPECT_EQ(s.one("transfer-encoding"), std::nullopt);
        EXPECT_EQ(s.one("content-type"), std::nullopt);
    }
    // A caller's Content-Type is passed through verbatim, parameters included.
    Seen typed = echo(call("POST", "echo", std::string("x"), HeaderMap{{"content-type", "text/plain; charset=latin1"}}));
    EXPECT_EQ(typed.one("content-type"), "text/plain; charset=latin1");
    EXPECT_EQ(typed.body, "x");
}

// Validation happens before any connection is opened. In the failure texts, non-printable bytes
// are shown as lowercase \xNN escapes, so CR LF in a method reads \x0d\x0a. One bad header
// anywhere in the map fails the whole call, even when the others are fine.
TEST(Exchange, InvalidHeaderOrMethodSendsNothing) {
    struct Case {
        const char* method;
        HeaderMap headers;
        const char* text;
    };
    const Case cases[] = {
        {"GET", {{"bad name", "v"}}, "invalid HTTP header name \"bad name\""},
        {"GET", {{"", "v"}}, "invalid HTTP header name \"\""},
        {"GET", {{"a:b", "v"}}, "invalid HTTP header name \"a:b\""},
        {"GET", {{"caf\xc3\xa9", "v"}}, "invalid HTTP header name \"caf\\xc3\\xa9\""},
        {"GET", {{"x-a", "one\r\nX-Injected: 1"}}, "invalid HTTP header value for \"x-a\""},
        {"GET", {{"x-a", "line\nbreak"}}, "invalid HTTP header value for \"x-a\""},
        {"GET", {{"x-a", "caf\xc3\xa9"}}, "invalid HTTP header value for \"x-a\""},
        {"GET", {{"x-a", std::string("nul\0", 4)}}, "invalid HTTP header value for \"x-a\""},
        {"GET", {{"x-ok", "fine"}, {"x-del", "\x7f"}}, "invalid HTTP header value for \"x-del\""},
        {"GE T", {}, "invalid HTTP method \"GE T\""},
        {"GET\r\nX: y", {}, "invalid HTTP method \"GET\\x0d\\x0aX: y\""},
        {"", {}, "invalid HTTP method \"\""},
    };
    // Snapshots the portal's counters. The case loop must leave "requests" unchanged, proving none
    // of the refused calls was sent.
    json before = portal_stats();
    for (const auto& c : cases) EXPECT_EQ(failure(call(c.method, "echo", std::string("b"), c.headers)), c.text);
    json after = portal_stats();
    // Only the second stats call itself reached the server.
    EXPECT_EQ(after["requests"], before["requests"]);
    EXPECT_EQ(after["connections"].get<int>(), before["connections"].get<int>() + 1);
}

// Host is removed before validation runs, so even a value with CR LF in it does not cause a
// refusal.
TEST(Exchange, HostHeaderWithAnyValueIsDroppedNotRefused) {
    Seen s = echo(call("GET", "echo", std::nullopt, HeaderMap{{"Host", "bad\r\nvalue"}}));
    EXPECT_EQ(s.one("host"), kPortalHost);
}

// In the response map, names are lower-cased and only the first value of a repeated name is kept.
// Leading and trailing spaces are trimmed while an inner tab survives. x-latin is expected to be
// missing from the map entirely.
TEST(Exchange, ResponseHeadersLowerCasedFirstValueTrimmedAscii) {
    KvResponse r = ok(call("GET", "headers"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["set-cookie"], "a=1; Path=/");
    EXPECT_EQ(r.headers["x-upper-case"], "Kept");
    EXPECT_EQ(r.headers.count("X-Upper-Case"), 0u);
    EXPECT_EQ(r.headers.count("x-latin"), 0u);
    EXPECT_EQ(r.headers["x-dup"], "first");
    EXPECT_EQ(r.headers["x-spaced"], "padded value");
    EXPECT_EQ(r.headers["x-tab"], "a\tb");
    EXPECT_EQ(body_of(r), "ok");
    // Scans every name in the map so that no upper-case letter slips through from any header.
    for (auto& [name, value] : r.headers)
        for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
}

// When the relay offered gzip on its own, it decodes the body. It also removes Content-Encoding
// and Content-Length, because that length described the compressed bytes. x-plain-length carries
// the decoded size: 1000 repeats of the 10-byte "gzip body " give 10000.
TEST(Exchange, GzipBodyDecodedAndItsFramingHeadersLeftOut) {
    const std::string text = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "gzip body ";
        return s;
    }();
    for (const char* enc : {"gzip", "x-gzip"}) {
        KvResponse r = ok(call("GET", std::string("gzip?enc=") + enc));
        EXPECT_EQ(body_of(r), text) << enc;
        EXPECT_EQ(r.headers.count("content-encoding"), 0u);
        EXPECT_EQ(r.headers.count("content-length"), 0u);
        EXPECT_EQ(r.headers["x-plain-length"], std::to_string(text.size()));
        EXPECT_EQ(r.headers["content-type"], "text/plain");
    }
    // A caller that asked for an encoding itself gets the bytes as sent.
    KvResponse raw = ok(call("GET", "gzip", std::nullopt, HeaderMap{{"accept-encoding", "gzip"}}));
    std::string bytes = body_of(raw);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(raw.headers["content-encoding"], "gzip");
    EXPECT_EQ(raw.headers["content-length"], std::to_string(bytes.size()));
    // Content codings are case-insensitive.
    for (const char* enc : {"GZIP", "X-Gzip"}) {
        KvResponse r = ok(call("GET", std::string("gzip?enc=") + enc));
        EXPECT_EQ(body_of(r), text) << enc;
        EXPECT_EQ(r.headers.count("content-encoding"), 0u) << enc;
        EXPECT_EQ(r.headers.count("content-length"), 0u) << enc;
    }
    // A coding that was not offered is passed on as sent.
    KvResponse other = ok(call("GET", "gzip?enc=br"));
    EXPECT_EQ(body_of(other).substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(other.headers["content-encoding"], "br");
}

namespace {

// The portal path that answers with exactly these bytes and then closes the connection.
std::string raw(std::string_view bytes) {
    // Writes each byte as two lowercase hex digits, high half first, so byte 0xA5 becomes "a5".
    // Arbitrary bytes, including CR and LF, can then ride in the query string.
    static const char hex[] = "0123456789abcdef";
    std::string path = "raw?hex=";
    for (unsigned char c : bytes) {
        path += hex[c >> 4];
        path += hex[c & 15];
    }
    return path;
}

}  // namespace

TEST(Exchange, ResponseEndingInsideItsHeadIsAFailure) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;  // part of the failure text
    };
    // The relay's own wording for a head cut off by the close. The interim-response and short-body
    // cases instead carry libcurl's texts.
    const std::string cut = "incomplete response: the connection closed inside the header block";
    const Case cases[] = {
        {"after a header line", "HTTP/1.1 200 OK\r\nX-A: b\r\n", cut},
        {"after the status line", "HTTP/1.1 200 OK\r\n", cut},
        {"inside a header line", "HTTP/1.1 404 Not Found\r\nContent-Type: te", cut},
        {"after an interim response", "HTTP/1.1 100 Continue\r\n\r\n", "Empty reply from server"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "transfer closed"},
    };
    for (const auto& c : cases) {
        const std::string path = raw(c.bytes);
        std::string text = failure(call("GET", path));
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
        // Every failure text names the full URL of the attempt, so a caller can tell which request
        // failed.
        EXPECT_NE(text.find(portal_url(path)), std::string::npos) << c.name << ": " << text;
    }
    // A whole head followed by a body that runs to the close is a response.
    KvResponse r = ok(call("GET", raw("HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nhello")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["x-a"], "b");
    EXPECT_EQ(body_of(r), "hello");
}

// Statuses from 200 to 599 are accepted and others are refused with an exact text. 600 and 999
// fail, while the boundaries 200 and 599 succeed with their body intact.
TEST(Exchange, StatusOutsideTwoHundredToFiveNinetyNineIsAFailure) {
    for (int status : {600, 999}) {
        const std::string code = std::to_string(status);
        const std::string path = raw("HTTP/1.1 " + code + " Odd\r\nContent-Length: 2\r\n\r\nhi");
        EXPECT_EQ(failure(call("GET", path)), "invalid HTTP status " + code + " in the response (" + portal_url(path) + ")");
    }
    for (int status : {200, 599}) {
        KvResponse r = ok(call("GET", raw("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\nhi")));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(body_of(r), "hi");
    }
}

// Any caller-supplied string quoted in a failure text is cut to its first 200 bytes followed by
// the ellipsis bytes. A 1 MiB path therefore still yields a text under 600 bytes.
TEST(Exchange, FailureTextsRepeatAtMostTwoHundredBytesOfTheCaller) {
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string long_path = "echo/" + std::string(1 << 20, 'p');
    const std::string url = portal_url(long_path);
    // The cut counts from the start of the whole URL, scheme and host included, not from the path.
    const std::string shown = url.substr(0, 200) + ellipsis;

    // portal().closed is a port that refuses connections, which produces a transport failure that
    // quotes the URL.
    RelayOptions refused = local_options(portal().closed);
    std::string text = failure(call("GET", long_path, std::nullopt, std::nullopt, refused));
    EXPECT_NE(text.find("Couldn't connect to server (" + shown + ")"), std::string::npos) << text.substr(0, 400);
    EXPECT_LT(text.size(), 600u);

    // A 1 MiB header name with an invalid value makes the value error quote the name, cut to 200
    // bytes.
    const std::string name(1 << 20, 'n');
    EXPECT_EQ(failure(call("GET", "echo", std::nullopt, HeaderMap{{name, "bad\n"}})),
              "invalid HTTP header value for \"" + name.substr(0, 200) + ellipsis + "\"");
    // A method of 1 MiB spaces is refused as invalid, and the quote is cut the same way.
    EXPECT_EQ(failure(call(std::string(1 << 20, ' '), "echo")),
              "invalid HTTP method \"" + std::string(200, ' ') + ellipsis + "\"");
}

// Names run from x-h0 to x-h2999. Each line "name: value" plus its CR LF costs 8 + 2d bytes for a
// d-digit number: 10×10 + 90×12 + 900×14 + 2000×16 = 45,780, under the 65,536 limit tested next.
TEST(Exchange, ThreeThousandCallerHeadersAllArrive) {
    HeaderMap headers;
    for (int i = 0; i < 3000; ++i) headers.emplace(std::string("x-h").append(std::to_string(i)), std::string("v").append(std::to_string(i)));
    Seen s = echo(call("GET", "echo", std::nullopt, headers));
    std::size_t found = 0;
    for (const auto& [name, value] : s.headers) {
        if (name.rfind("x-h", 0) != 0) continue;
        ++found;
        // name.substr(3) strips "x-h", so "x-h42" must carry "v42". This checks that each value
        // stays paired with its own name.
        EXPECT_EQ(value, std::string("v").append(name.substr(3))) << name;
    }
    EXPECT_EQ(found, headers.size());
}

TEST(Exchange, CallerHeadersPastSixtyFourKiBAreRefusedBeforeSending) {
    // Each header counts as "name: value" and its line end: 5 + 2 + 65525 + 2 = 65534, plus "a: " 3 + 2.
    const std::string fits(65525, 'v');
    // x-big alone counts 65,534 bytes, within 65,536. The 100,000-byte Host does not count,
    // because it is dropped before the size check, so this call is sent.
    Seen s = echo(call("GET", "echo", std::nullopt, HeaderMap{{"x-big", fits}, {"host", std::string(100000, 'h')}}));
    EXPECT_EQ(s.one("x-big"), fits);
    json before = portal_stats();
    // Adding "a: 1" and its line end costs 1 + 2 + 1 + 2 = 6 bytes, giving 65,534 + 6 = 65,540,
    // which is over the limit.
    EXPECT_EQ(failure(call("GET", "echo", std::nullopt, HeaderMap{{"x-big", fits}, {"a", "1"}})),
              "request headers too large: 65540 bytes (at most 65536)");
    // 4 << 20 is 4,194,304 bytes of value, and 5 + 2 + 4,194,304 + 2 = 4,194,313.
    EXPECT_EQ(failure(call("GET", "echo", std::nullopt, HeaderMap{{"x-big", std::string(4 << 20, 'v')}})),
              "request headers too large: 4194313 bytes (at most 65536)");
    json after = portal_stats();
    EXPECT_EQ(after["requests"], before["requests"]);  // nothing was sent
}

// A corrupt gzip stream ends the exchange as a failure with libcurl's decoding text, rather than
// returning a partial body.
TEST(Exchange, BrokenGzipIsAReadError) {
    std::string text = failure(call("GET", "gzip-broken"));
    EXPECT_NE(text.find("error decoding response body"), std::string::npos) << text;
}

// 67,108,864 bytes is 64 MiB, requested exactly. r.body holds base64 text, so its length is the
// encoded size of the limit, and body_of decodes it back for the byte comparison.
TEST(Exchange, BodyOfExactlyTheLimitIsWhole) {
    KvResponse r = ok(call("GET", "bytes/67108864"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "67108864");
    EXPECT_EQ(r.body.size(), base64_encoded_size(RELAY_BODY_LIMIT));
    EXPECT_TRUE(body_of(r) == pattern(RELAY_BODY_LIMIT));
}

// One byte over the limit is not a failure: the body is cut to RELAY_BODY_LIMIT bytes.
// Content-Length still reports the 67,108,865 the server announced.
TEST(Exchange, BodyPastTheLimitIsCut) {
    KvResponse r = ok(call("GET", "bytes/67108865"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "67108865");
    EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
    std::string body = body_of(r);
    EXPECT_EQ(body.size(), RELAY_BODY_LIMIT);
    EXPECT_TRUE(body == pattern(RELAY_BODY_LIMIT));
}

// The cut applies to the decoded bytes, not the compressed ones, and Content-Encoding is still
// removed.
TEST(Exchange, DecodedGzipBodyPastTheLimitIsCut) {
    KvResponse r = ok(call("GET", "gzip-big"));
    std::string body = body_of(r);
    EXPECT_EQ(body.size(), RELAY_BODY_LIMIT);
    EXPECT_TRUE(body == pattern(RELAY_BODY_LIMIT));
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
}

// Redirects are followed to another host, to a relative path and down to plain HTTP. Authorization
// and Cookie are removed after any redirect, even a same-host relative one, while other caller
// headers are kept. Only the final response's headers are returned.
TEST(Exchange, RedirectsFollowedToOtherHostsAndHttp) {
    const Portal& p = portal();
    HeaderMap h{{"Authorization", "Bearer secret"}, {"cookie", "sid=1"}, {"X-Keep", "yes"}};
    struct Case {
        std::string to;
        std::string host;
        bool tls;
    };
    const Case cases[] = {
        {"https://other.test/echo/x", "other.test", true},
        {"/echo/x", kPortalHost, true},
        {"http://127.0.0.1:" + std::to_string(p.http) + "/echo/x", "127.0.0.1:" + std::to_string(p.http), false},
    };
    for (const auto& c : cases) {
        for (int code : {301, 302, 303, 307, 308}) {
            KvResponse r = ok(call("GET", "redirect?code=" + std::to_string(code) + "&to=" + c.to, std::nullopt, h));
            EXPECT_EQ(r.status, 200) << c.to;
            EXPECT_EQ(r.headers.count("x-hop"), 0u) << "headers of the redirect response mixed in";
            json j = json::parse(body_of(r));
            EXPECT_EQ(j["url"], "/echo/x");
            EXPECT_EQ(j["tls"], c.tls);
            // Wraps the response back into a RelayResult so echo() can parse it again for the
            // header checks.
            Seen s = echo(RelayResult(r));
            EXPECT_EQ(s.one("host"), c.host);
            EXPECT_EQ(s.one("authorization"), std::nullopt) << c.to;
            EXPECT_EQ(s.one("cookie"), std::nullopt) << c.to;
            EXPECT_EQ(s.one("x-keep"), "yes");
        }
    }
}

// POST becomes GET on 301 and 302, and any method becomes GET on 303; those drop the body and
// Content-Length. 307 and 308 keep the method and body. PUT on 302 is kept, so the 301/302 switch
// applies only to POST.
TEST(Exchange, RedirectMethodRules) {
    struct Case {
        const char* method;
        int code;
        const char* then;
        bool body_kept;
    };
    const Case cases[] = {
        {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
        {"PUT", 303, "GET", false},  {"POST", 307, "POST", true}, {"POST", 308, "POST", true},
        {"PUT", 302, "PUT", true},
    };
    for (const auto& c : cases) {
        Seen s = echo(call(c.method, "redirect?code=" + std::to_string(c.code) + "&to=/echo", std::string("payload")));
        EXPECT_EQ(s.method, c.then) << c.method << " " << c.code;
        EXPECT_EQ(s.body, c.body_kept ? "payload" : "");
        EXPECT_EQ(s.one("content-length"), c.body_kept ? std::optional<std::string>("7") : std::nullopt);
    }
}

// Five hops succeed and a sixth makes the exchange fail. A 300 is not followed at all: it returns
// as a result with its Location and body.
TEST(Exchange, AtMostFiveRedirects) {
    KvResponse five = ok(call("GET", "chain/5"));
    EXPECT_EQ(five.status, 200);
    EXPECT_EQ(body_of(five), "chain end");
    std::string text = failure(call("GET", "chain/6"));
    EXPECT_NE(text.find("redirects"), std::string::npos) << text;
    // Statuses that are not followed are results.
    KvResponse multiple = ok(call("GET", "redirect?code=300&to=/echo"));
    EXPECT_EQ(multiple.status, 300);
    EXPECT_EQ(multiple.headers["location"], "/echo");
    EXPECT_EQ(body_of(multiple), "redirect body");
}

TEST(Exchange, TransportFailuresCarryTheClientsText) {
    const Portal& p = portal();
    // Builds options that reach the local portal on a chosen port, so each case can aim at a
    // server that misbehaves in its own way.
    auto opts_for = [&](int port) { return local_options(port); };
    RelayOptions self_roots = local_options(p.self);
    RelayOptions defaults = local_options();
    defaults.trust_roots.clear();  // the compiled-in public roots
    RelayOptions silent = local_options(p.silent);
    // A server that accepts nothing trips the 1.5 s connect timeout instead of a long default
    // wait.
    silent.connect_timeout_ms = 1500;
    RelayOptions stall = local_options();
    // A server that stops sending is caught after 2 seconds, and libcurl's low-speed text says
    // "too slow".
    stall.stall_seconds = 2;

    struct Case {
        const char* name;
        std::string path;
        RelayOptions opts;
        std::vector<std::string> expected;  // parts of the failure text
    };
    const Case cases[] = {
        {"refused", "echo", opts_for(p.closed), {"Couldn't connect to server", portal_url("echo")}},
        {"wrong name", "echo", opts_for(p.wrong), {"SSL", "match"}},
        {"self-signed", "echo", self_roots, {"SSL certificate problem", "self-signed"}},
        {"not in public roots", "echo", defaults, {"SSL certificate problem"}},
        {"silent server", "echo", silent, {"Timeout"}},
        {"stalled answer", "stall", stall, {"too slow"}},
        {"bad address", "a b", local_options(), {"URL"}},
    };
    for (const auto& c : cases) {
        std::string text = failure(call("GET", c.path, std::nullopt, std::nullopt, c.opts));
        for (const auto& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << text;
    }
}

// Every proxy variable is set to a port that refuses connections, so reading any of them would
// make the echo call fail. The certificate variables point into the portal's certificate
// directory, yet a relay limited to other-ca.pem must still fail verification.
TEST(Exchange, EnvironmentProxyAndCertificateStoreAreNotRead) {
    const Portal& p = portal();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(p.closed);
    const char* proxies[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* v : proxies) setenv(v, nowhere.c_str(), 1);
    const std::string ca = p.cert_dir + "/ca.pem";
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    setenv("SSL_CERT_DIR", p.cert_dir.c_str(), 1);
    setenv("CURL_CA_BUNDLE", ca.c_str(), 1);

    Seen s = echo(call("GET", "echo"));
    EXPECT_EQ(s.one("host"), kPortalHost);

    RelayOptions other = local_options();
    other.trust_roots = read_file(p.cert_dir + "/other-ca.pem");
    std::string text = failure(call("GET", "echo", std::nullopt, std::nullopt, other));
    EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;

    for (const char* v : proxies) unsetenv(v);
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) unsetenv(v);
}

TEST(Exchange, RootSetsStayApartWhenReusedAndInterleaved) {
    // Each root text is parsed once and then reused; a set used earlier must not trust for another.
    const Portal& p = portal();
    const RelayOptions test_root = local_options();
    RelayOptions other_root = local_options();
    other_root.trust_roots = read_file(p.cert_dir + "/other-ca.pem");
    RelayOptions public_roots = local_options();
    public_roots.trust_roots.clear();
    RelayOptions public_and_test = local_options();
    // Two PEM sets joined with a newline act as one root set, and the portal is trusted through
    // its test root.
    public_and_test.trust_roots = std::string(compiled_trust_roots()) + "\n" + test_root.trust_roots;
    RelayOptions no_roots = local_options();
    // Text with no certificate trusts nothing: the call fails rather than falling back to any
    // default roots.
    no_roots.trust_roots = "not a certificate\n";

    // Any KvResponse counts as trusted, whatever its status; only a failure counts as not trusted.
    auto trusted = [&](const RelayOptions& o) { return std::holds_alternative<KvResponse>(call("GET", "echo", {}, {}, o)); };
    // The second round reuses root sets that were parsed in the first, so a cached set must still
    // give its own answer.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(trusted(test_root)) << round;
        EXPECT_FALSE(trusted(other_root)) << round;
        EXPECT_FALSE(trusted(public_roots)) << round;
        EXPECT_TRUE(trusted(public_and_test)) << round;
        EXPECT_FALSE(trusted(no_roots)) << round;
    }
    std::string text = failure(call("GET", "echo", {}, {}, other_root));
    EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;

    // The same shared roots used from many threads at once.
    std::vector<std::thread> threads;
    // Starts at -1 so a thread that never wrote its slot cannot pass. Each thread writes only
    // outcome[i], which is why no lock is needed.
    std::vector<int> outcome(16, -1);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { outcome[i] = trusted(i % 2 ? other_root : test_root) ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(outcome[i], i % 2 ? 0 : 1) << i;
}

// ---------------------------------------------------------------------------------------------
// The command end to end

namespace {
// Collects replies that may arrive on another thread. mu guards got, and cv wakes wait_for
// whenever a reply is appended.
struct Replies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Reply> got;
    // The callback captures this, so the Replies object must outlive every call to the sink and
    // must not move while a reply can still arrive.
    std::function<void(Reply)> sink() {
        return [this](Reply r) {
            std::lock_guard lk(mu);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    // Returns a copy of whatever has arrived. After the 90-second bound that may be fewer than n
    // replies, so callers check the size.
    std::vector<Reply> wait_for(std::size_t n) {
        std::unique_lock lk(mu);
        // A safety bound so that a broken build fails instead of hanging.
        cv.wait_for(lk, std::chrono::seconds(90), [&] { return got.size() >= n; });
        return got;
    }
};

// Sends one kv_fetch call with the given args and a fixed app page as origin. handler returning
// true means the command was accepted; the reply is then awaited through the sink, and a default
// Reply comes back if none arrived.
Reply invoke(const CommandHandler& handler, json args) {
    Replies box;
    Invocation inv{"kv_fetch", std::move(args), "http://app.localhost/index.html", box.sink()};
    EXPECT_TRUE(handler(inv));
    auto got = box.wait_for(1);
    if (got.size() != 1) {
        ADD_FAILURE() << "no reply";
        return {};
    }
    return got[0];
}
}  // namespace

// The reply is compact JSON with keys in the order status, headers, body, and the unknown "extra"
// argument is ignored.
TEST(KvFetch, ReplyIsTheResponseAsCompactJson) {
    CommandHandler handler = make_invoke_handler(local_options());
    Reply empty = invoke(handler, {{"url", portal_url("empty")}, {"method", "GET"}, {"extra", 1}});
    ASSERT_TRUE(empty.ok) << empty.payload;
    EXPECT_EQ(empty.payload.rfind("{\"status\":200,\"headers\":{", 0), 0u) << empty.payload;
    // The last 11 characters are `,"body":""}`: comma 1, "body" 6, colon 1, the empty string 2,
    // brace 1.
    EXPECT_EQ(empty.payload.substr(empty.payload.size() - 11), ",\"body\":\"\"}");
    json parsed = json::parse(empty.payload);
    // Rebuilding the whole payload from the parsed headers proves that nothing else, such as
    // spacing, appears between the fields.
    EXPECT_EQ(empty.payload, "{\"status\":200,\"headers\":" + parsed["headers"].dump() + ",\"body\":\"\"}");

    // A JSON null body or headers counts as absent. The reply then has exactly three keys, and the
    // body is base64 of the portal's JSON.
    Reply missing = invoke(handler, {{"url", portal_url("status/404")}, {"method", "GET"}, {"body", nullptr},
                                     {"headers", nullptr}});
    ASSERT_TRUE(missing.ok) << missing.payload;
    json j = json::parse(missing.payload);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j["status"], 404);
    EXPECT_EQ(j["headers"]["content-type"], "application/json");
    EXPECT_EQ(*base64_decode(j["body"].get<std::string>()), R"({"error":"status 404"})");
}

// The bare base URL maps to "/". Dot segments are resolved so that "api/../../echo/x" lands on
// /echo/x and cannot climb above the portal's root.
TEST(KvFetch, PortalRootAndDotSegmentsStayOnThePortal) {
    CommandHandler handler = make_invoke_handler(local_options());
    const std::pair<std::string, std::string> cases[] = {
        {std::string(PORTAL_BASE_URL), "/"},
        {portal_url("api/../../echo/x?q=1"), "/echo/x?q=1"},
    };
    for (const auto& [url, path] : cases) {
        Reply r = invoke(handler, {{"url", url}, {"method", "GET"}});
        ASSERT_TRUE(r.ok) << r.payload;
        json j = json::parse(r.payload);
        json seen = json::parse(*base64_decode(j["body"].get<std::string>()));
        EXPECT_EQ(seen["url"], path) << url;
    }
}

// Each refused call fails with a text and sends nothing. The first five vary the address: a
// truncated base URL, an upper-case host, the http scheme, an explicit :443 and a longer host. The
// other two fail on argument type or header name.
TEST(KvFetch, RefusedCallsSendNothing) {
    CommandHandler handler = make_invoke_handler(local_options());
    const std::pair<json, std::string> cases[] = {
        {{{"url", std::string(PORTAL_BASE_URL.substr(0, 45))}, {"method", "GET"}}, "nicht erlaubt"},
        {{{"url", "https://KV-PORTAL.wolkenbucht.orvantek.studio/echo"}, {"method", "GET"}}, "nicht erlaubt"},
        {{{"url", "http://kv-portal.wolkenbucht.orvantek.studio/echo"}, {"method", "GET"}}, "nicht erlaubt"},
        {{{"url", "https://kv-portal.wolkenbucht.orvantek.studio:443/echo"}, {"method", "GET"}}, "nicht erlaubt"},
        {{{"url", "https://kv-portal.wolkenbucht.orvantek.studio.other.test/"}, {"method", "GET"}}, "nicht erlaubt"},
        {{{"url", portal_url("echo")}, {"method", "GET"}, {"headers", {{"a", 1}}}},
         "invalid args `headers` for command `kv_fetch`: invalid type: integer `1`, expected a string"},
        {{{"url", portal_url("echo")}, {"method", "GET"}, {"headers", {{"bad name", "v"}}}},
         "invalid HTTP header name \"bad name\""},
    };
    json before = portal_stats();
    for (const auto& [args, text] : cases) {
        Reply r = invoke(handler, args);
        EXPECT_FALSE(r.ok) << args;
        EXPECT_EQ(r.payload, text) << args;
    }
    json after = portal_stats();
    EXPECT_EQ(after["requests"], before["requests"]);
    // The extra connection is the second stats call's own; no refused call opened one.
    EXPECT_EQ(after["connections"].get<int>(), before["connections"].get<int>() + 1);
}

// A transport failure becomes a rejected reply whose payload is the client's text.
TEST(KvFetch, TransportFailureIsARejection) {
    RelayOptions opts = local_options(portal().closed);
    Reply r = invoke(make_invoke_handler(opts), {{"url", portal_url("echo")}, {"method", "GET"}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("Couldn't connect to server"), std::string::npos) << r.payload;
}

TEST(KvFetch, FiftyCallsAtOnceEachGetTheirOwnAnswer) {
    // The portal holds every request until all fifty are waiting, so they must be in flight together.
    const int n = 50;
    CommandHandler handler = make_invoke_handler(local_options());
    // Each Replies lives behind a unique_ptr, so its address stays fixed as the vector grows; its
    // sink captured that address.
    std::vector<std::unique_ptr<Replies>> boxes;
    for (int i = 0; i < n; ++i) {
        boxes.push_back(std::make_unique<Replies>());
        Invocation inv{"kv_fetch",
                       {{"url", portal_url("barrier?n=50&id=" + std::to_string(i))}, {"method", "GET"}},
                       "http://app.localhost/",
                       boxes.back()->sink()};
        ASSERT_TRUE(handler(inv));
    }
    for (int i = 0; i < n; ++i) {
        auto got = boxes[i]->wait_for(1);
        ASSERT_EQ(got.size(), 1u) << i;
        ASSERT_TRUE(got[0].ok) << got[0].payload;
        json j = json::parse(got[0].payload);
        EXPECT_EQ(j["status"], 200);
        // Each reply must carry the id of its own request, so answers cannot be crossed between
        // concurrent calls.
        EXPECT_EQ(json::parse(*base64_decode(j["body"].get<std::string>()))["id"], std::to_string(i));
    }
}
