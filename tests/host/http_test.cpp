/*
 * Exercises the HTTP layer as plain functions, with no sockets involved. parse_request turns bytes
 * into a Request, together with a status and a count of the bytes it consumed. route_request takes
 * a completed Request and the app host and decides whether to answer at once or serve a path.
 * serialize writes an HttpResponse back out. HeadFinder locates the end of a head incrementally,
 * so parsing has to reach Complete before routing can run.
 */
#include <gtest/gtest.h>

#include "http.h"

using namespace vellor::shell::http;

namespace {

// Fails the current test unless parsing reaches Complete, printing the input and the parser's
// error. It still returns the request, so a table loop carries on past one bad case.
Request parsed(std::string_view text) {
    ParseResult r = parse_request(text);
    EXPECT_EQ(r.status, ParseStatus::Complete) << text << " " << r.error;
    return r.request;
}

}  // namespace

TEST(HttpParse, ReadsRequestLineHeadersAndHeadLength) {
    std::string text = "GET /vellor-filters/index.html?x=1 HTTP/1.1\r\nHost: vellor.localhost\r\nAccept: */*\r\n\r\nNEXT";
    ParseResult r = parse_request(text);
    ASSERT_EQ(r.status, ParseStatus::Complete);
    EXPECT_EQ(r.request.method, "GET");
    EXPECT_EQ(r.request.target, "/vellor-filters/index.html?x=1");
    // Header lookup ignores case: "HOST" finds the "Host" line.
    EXPECT_EQ(r.request.header("HOST").value(), "vellor.localhost");
    EXPECT_TRUE(r.request.keep_alive);
    // consumed covers the head through its empty line only, so the bytes of a pipelined next
    // request are left for the following parse.
    EXPECT_EQ(text.substr(r.consumed), "NEXT");
}

TEST(HttpParse, IncompleteUntilTheEmptyLine) {
    EXPECT_EQ(parse_request("").status, ParseStatus::Incomplete);
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\n").status, ParseStatus::Incomplete);
    // Bare LF line ends are accepted in place of CRLF.
    EXPECT_EQ(parse_request("GET / HTTP/1.1\nHost: a\n\n").status, ParseStatus::Complete);
}

TEST(HttpParse, MalformedRequests) {
    // HTTP/1.0 may omit Host, as the keep-alive test shows, but 1.1 needs exactly one. Folded
    // continuation lines are refused, and so are a non-numeric or repeated Content-Length and
    // Content-Length combined with Transfer-Encoding.
    const char* cases[] = {
        "GET /\r\n\r\n",                                        // no version
        "GET  / HTTP/1.1\r\nHost: a\r\n\r\n",                   // double space
        "GET / HTTP/2.0\r\nHost: a\r\n\r\n",                    // unsupported version
        "G(T / HTTP/1.1\r\nHost: a\r\n\r\n",                    // bad method
        "GET / HTTP/1.1\r\n\r\n",                               // 1.1 without Host
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",         // two Hosts
        "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",     // space in a header name
        "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    for (const char* c : cases) EXPECT_EQ(parse_request(c).status, ParseStatus::Malformed) << c;
    // The length is passed explicitly because the array holds a zero byte that would end a C
    // string early. sizeof counts the terminator, hence the minus one.
    const char tls[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n";  // a TLS hello
    EXPECT_EQ(parse_request(std::string_view(tls, sizeof tls - 1)).status, ParseStatus::Malformed);
}

TEST(HttpParse, HeadBeyondTheLimitIsTooLarge) {
    // The head passes MAX_HEAD_BYTES before any empty line arrives, so the size check fires on an
    // unfinished head instead of reporting Incomplete. Appending the terminator does not change
    // the verdict.
    std::string big = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(MAX_HEAD_BYTES, 'x');
    EXPECT_EQ(parse_request(big).status, ParseStatus::TooLarge);
    EXPECT_EQ(parse_request(big + "\r\n\r\n").status, ParseStatus::TooLarge);
}

TEST(HttpParse, KeepAliveFollowsVersionAndConnection) {
    // HTTP/1.1 defaults to keep-alive, and "Close" turns it off despite the capital letter.
    // HTTP/1.0 defaults to closing unless it asks for keep-alive.
    EXPECT_TRUE(parsed("GET / HTTP/1.1\r\nHost: a\r\n\r\n").keep_alive);
    EXPECT_FALSE(parsed("GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n").keep_alive);
    EXPECT_FALSE(parsed("GET / HTTP/1.0\r\n\r\n").keep_alive);
    EXPECT_TRUE(parsed("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").keep_alive);
}

// Host may carry port 80 and any letter case, but another port or an IP literal gets 403. An
// absolute-form target's own host overrides the Host header. Requests carrying a body, and the
// asterisk target, set close_after, while a bodiless DELETE gets 405 yet keeps the connection.
TEST(HttpRoute, TableOfAnswers) {
    struct Case {
        const char* request;
        int status;  // 0: served
        bool close;
        const char* path;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n", 0, false, "/index.html"},
        {"HEAD / HTTP/1.1\r\nHost: VELLOR.localhost:80\r\n\r\n", 0, false, "/"},
        {"GET /x HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, false, ""},
        {"GET /x HTTP/1.1\r\nHost: vellor.localhost:8080\r\n\r\n", 403, false, ""},
        {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:43210\r\n\r\n", 403, false, ""},
        {"GET /x HTTP/1.0\r\n\r\n", 403, true, ""},
        {"POST /x HTTP/1.1\r\nHost: vellor.localhost\r\nContent-Length: 3\r\n\r\n", 405, true, ""},
        {"DELETE /x HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n", 405, false, ""},
        {"GET /x HTTP/1.1\r\nHost: vellor.localhost\r\nContent-Length: 3\r\n\r\n", 400, true, ""},
        {"GET http://vellor.localhost/a?b HTTP/1.1\r\nHost: other\r\n\r\n", 0, false, "/a?b"},
        {"GET http://other.localhost/a HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n", 403, false, ""},
        {"OPTIONS * HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n", 400, true, ""},
        {"GET /x HTTP/1.1\r\nHost: vellor.localhost\r\nConnection: close\r\n\r\n", 0, true, "/x"},
    };
    for (const Case& c : cases) {
        Route r = route_request(parsed(c.request), "vellor.localhost");
        // A missing answer means the route serves r.path, which is compared only in that case.
        EXPECT_EQ(r.answer ? r.answer->status : 0, c.status) << c.request;
        EXPECT_EQ(r.close_after, c.close) << c.request;
        if (!r.answer) {
            EXPECT_EQ(r.path, c.path) << c.request;
        }
    }
}

// The second argument of serialize selects Connection: close and the third sends the body.
// Content-Length is rewritten from the body's 5 bytes, replacing the 999 given, even when the body
// is dropped.
TEST(HttpSerialize, HeadKeepsLengthButDropsBody) {
    vellor::HttpResponse resp;
    resp.status = 200;
    resp.headers = {{"Content-Type", "text/html"}, {"Content-Length", "999"}};
    resp.body = "hello";
    EXPECT_EQ(serialize(resp, false, true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
    EXPECT_EQ(serialize(resp, true, false),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
}

// Each case runs twice: once on the whole text, and once through a single finder fed growing
// prefixes, which must resume where it stopped. Head lengths count the final empty line: a 16-byte
// request line plus 9 bytes of Host plus 2 gives 27.
TEST(HttpHeadFinder, FindsTheEndFedWholeOrByteByByte) {
    struct Case {
        std::string text;
        std::size_t head;  // 0: not complete
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 27},
        {"GET / HTTP/1.1\nHost: a\n\nBODY", 24},
        {"\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", 23},  // leading empty lines belong to the head
        {"\r\n\r\n\r\n", 0},                       // only empty lines: no request line yet
        {"GET / HTTP/1.1\r\nX: a\r\r\n\r\n", 25},   // a CR inside a value is not a line end
        {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
    };
    for (const Case& c : cases) {
        HeadFinder whole;
        EXPECT_EQ(whole.find(c.text), c.head) << c.text;
        HeadFinder bytes;
        std::size_t found = 0;
        for (std::size_t n = 1; n <= c.text.size() && !found; ++n) {
            found = bytes.find(std::string_view(c.text).substr(0, n));
            EXPECT_EQ(bytes.scanned(), n);  // each byte is looked at once
        }
        EXPECT_EQ(found, c.head) << c.text;
    }
}

TEST(HttpParse, LeadingEmptyLinesCountAgainstTheLimit) {
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // Leading empty lines and the request are measured together. Exactly MAX_HEAD_BYTES in total
    // completes, and one byte more is TooLarge.
    EXPECT_EQ(parse_request(std::string(100, '\n') + request).status, ParseStatus::Complete);
    EXPECT_EQ(parse_request(std::string(MAX_HEAD_BYTES - request.size(), '\n') + request).status,
              ParseStatus::Complete);
    EXPECT_EQ(parse_request(std::string(MAX_HEAD_BYTES - request.size() + 1, '\n') + request).status,
              ParseStatus::TooLarge);
    // Line-end bytes alone count too: MAX_HEAD_BYTES carriage returns are still Incomplete, and
    // one more is TooLarge.
    EXPECT_EQ(parse_request(std::string(MAX_HEAD_BYTES + 1, '\r')).status, ParseStatus::TooLarge);
    EXPECT_EQ(parse_request(std::string(MAX_HEAD_BYTES, '\r')).status, ParseStatus::Incomplete);
}
