/*
 * Reads and answers HTTP/1.x requests for the app's own host. HeadFinder finds the end of a
 * request head in a buffer that grows, parse_request splits that head into a Request and refuses
 * framing that could be read two ways, and route_request picks a path to serve or an error answer,
 * plus whether to close afterwards. serialize writes the response with its own Content-Length and
 * Connection headers.
 */
#include "http.h"

#include <algorithm>
#include <charconv>

namespace vellor::shell::http {

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Does the comma-separated list `value` hold `token` (case-insensitive)?
bool list_has(std::string_view value, std::string_view token) {
    // Each element is trimmed before the comparison, so "keep-alive, Close" holds "close"; a
    // trailing comma leaves an empty remainder and ends the loop.
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

ParseResult malformed(std::string why) {
    ParseResult r;
    r.status = ParseStatus::Malformed;
    r.error = std::move(why);
    return r;
}

// The host of a Host header or an authority, lower-cased, with a port of 80 dropped;
// nothing when the port is anything else.
std::optional<std::string> normal_host(std::string_view authority) {
    std::string host(authority);
    for (char& c : host) c = lower(c);
    std::size_t colon = host.rfind(':');
    // A host containing "]" is taken as a bracketed IPv6 literal and returned with its port left
    // in place, so "[::1]:80" stays as it is.
    if (colon != std::string::npos && host.find(']') == std::string::npos) {
        std::string_view port = std::string_view(host).substr(colon + 1);
        // An empty port ("app:") is dropped like 80: "App.Local:80" becomes "app.local", while
        // "app.local:8080" gives nothing.
        if (port != "80" && !port.empty()) return std::nullopt;
        host.resize(colon);
    }
    return host;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

// The scan resumes where it stopped, because pos_ keeps its place across calls; a buffer that only
// grows can be passed again, and only its new bytes are read. Returns the offset just past the
// empty line that ends the head, or 0 until that line arrives.
std::size_t HeadFinder::find(std::string_view buffer) {
    while (pos_ < buffer.size()) {
        const char c = buffer[pos_++];
        // Line breaks before the first other byte are skipped, so they never count as the empty
        // line that ends the head.
        if (leading_) {
            if (c == '\r' || c == '\n') continue;
            leading_ = false;
        }
        if (c == '\n') {
            // An empty line, written CRLF or bare LF, ends the head.
            if (line_bytes_ == 0 || (line_bytes_ == 1 && cr_)) return pos_;
            line_bytes_ = 0;
            cr_ = false;
            continue;
        }
        // cr_ marks a line whose only byte so far is CR, so "\r\n" counts as an empty line; any
        // later byte on the same line clears it again.
        cr_ = line_bytes_ == 0 && c == '\r';
        ++line_bytes_;
    }
    return 0;
}

// Parses one request head at the front of buffer. consumed is the offset where the body or the
// next request starts.
ParseResult parse_request(std::string_view buffer, std::size_t max_head) {
    HeadFinder finder;
    const std::size_t body = finder.find(buffer);
    if (body == 0 || body > max_head) {
        ParseResult r;
        // Without a complete head, a buffer already longer than max_head is reported as TooLarge,
        // not Incomplete, so the caller does not wait for bytes that could never fit.
        r.status = (body > max_head || buffer.size() > max_head) ? ParseStatus::TooLarge : ParseStatus::Incomplete;
        return r;
    }
    // Tolerate empty lines before the request line (RFC 9112, 2.2); they were counted above.
    std::size_t start = 0;
    while (buffer[start] == '\r' || buffer[start] == '\n') ++start;
    // The head's lines run up to the line feed before the final empty line.
    std::size_t end = buffer[body - 2] == '\r' ? body - 2 : body - 1;

    // Lines end at LF, and a CR before it is removed, so heads with bare LF split the same way as
    // CRLF ones.
    std::vector<std::string_view> lines;
    std::string_view head = buffer.substr(start, end - start);
    while (!head.empty()) {
        std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    }
    if (lines.empty()) return malformed("empty request");

    ParseResult r;
    Request& req = r.request;

    // Request line: method SP target SP version.
    std::string_view line = lines[0];
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // The request line must contain exactly two spaces: a missing second one, or a third one as in
    // "GET /a b HTTP/1.1", makes it malformed.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return malformed("bad request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method)) return malformed("bad method");
    if (target.empty()) return malformed("empty target");
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return malformed("bad target");
    if (version == "HTTP/1.1") req.minor_version = 1;
    else if (version == "HTTP/1.0") req.minor_version = 0;
    else return malformed("unsupported version");
    req.method = std::string(method);
    req.target = std::string(target);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view h = lines[i];
        if (h.empty()) continue;
        if (h.front() == ' ' || h.front() == '\t') return malformed("folded header");
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) return malformed("header without colon");
        std::string_view name = h.substr(0, colon);
        if (!is_token(name)) return malformed("bad header name");
        std::string_view value = trim(h.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return malformed("bad header value");
        req.headers.emplace_back(std::string(name), std::string(value));
    }

    std::size_t hosts = 0;
    bool te = false, cl_seen = false;
    for (const auto& [k, v] : req.headers) {
        if (iequals(k, "host")) ++hosts;
        else if (iequals(k, "transfer-encoding")) te = true, req.chunked = true;  // any coding means a body
        else if (iequals(k, "content-length")) {
            std::size_t n = 0;
            // from_chars accepts digits only, so "+5" and "5x" fail, and a value too large for
            // size_t fails with result_out_of_range.
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return malformed("bad content length");
            // A repeated Content-Length is accepted only when every copy agrees: 10 and 10 pass,
            // 10 and 12 are refused.
            if (cl_seen && req.content_length != n) return malformed("conflicting content lengths");
            cl_seen = true;
            req.content_length = n;
        }
    }
    // More than one Host header is refused, because route_request reads only the first one.
    if (hosts > 1) return malformed("more than one Host header");
    if (req.minor_version == 1 && hosts == 0) return malformed("missing Host header");
    if (te && cl_seen) return malformed("both Transfer-Encoding and Content-Length");

    auto connection = req.header("connection");
    if (req.minor_version == 1) req.keep_alive = !(connection && list_has(*connection, "close"));
    else req.keep_alive = connection && list_has(*connection, "keep-alive");

    r.status = ParseStatus::Complete;
    r.consumed = body;
    return r;
}

// The checks run in a fixed order: target form, then host, then method, then body. The result
// holds either route.path or a ready answer, together with close_after.
Route route_request(const Request& req, std::string_view app_host) {
    Route route;
    std::string path = req.target;
    std::optional<std::string> host;

    if (path.front() == '/') {
        auto h = req.header("host");
        if (h) host = normal_host(*h);
    } else {
        // Absolute form: the authority of the target stands for the Host header.
        constexpr std::string_view scheme = "http://";
        if (path.size() < scheme.size() || !iequals(std::string_view(path).substr(0, scheme.size()), scheme)) {
            route.answer = error_response(400, "Bad Request");
            route.close_after = true;
            return route;
        }
        std::size_t slash = path.find_first_of("/?#", scheme.size());
        std::string_view authority = std::string_view(path).substr(scheme.size(), slash - scheme.size());
        host = normal_host(authority);
        path = slash == std::string::npos ? "/" : path.substr(slash);
        if (path.front() != '/') path.insert(path.begin(), '/');
    }
    // A missing host, a port other than 80, or a foreign host gets 403; the connection stays open
    // only for a keep-alive request whose has_body() is false.
    if (!host || !iequals(*host, app_host)) {
        route.answer = error_response(403, "Forbidden");
        route.close_after = !req.keep_alive || req.has_body();
        return route;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        route.answer = error_response(405, "Method Not Allowed");
        route.answer->headers.emplace_back("Allow", "GET, HEAD");
        route.close_after = !req.keep_alive || req.has_body();
        return route;
    }
    if (req.has_body()) {
        // A GET with a body: the body is not read, so the connection cannot carry on.
        route.answer = error_response(400, "Bad Request");
        route.close_after = true;
        return route;
    }
    route.path = std::move(path);
    route.close_after = !req.keep_alive;
    return route;
}

// Produces a plain-text body of the given text plus a newline; serialize adds Content-Length.
HttpResponse error_response(int status, std::string_view text) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text) + "\n";
    return r;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

std::string serialize(const HttpResponse& response, bool head_only, bool keep_alive) {
    std::string out;
    out.reserve(256 + (head_only ? 0 : response.body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason_phrase(response.status);
    out += "\r\n";
    for (const auto& [k, v] : response.headers) {
        // Any Content-Length or Connection header already in the response is dropped and written
        // again from the body size and keep_alive, so the framing always matches what is sent.
        if (iequals(k, "content-length") || iequals(k, "connection")) continue;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    // For HEAD, the length of the body a GET would receive is still announced, even though the
    // body itself is left out.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head_only) out += response.body;
    return out;
}

}  // namespace vellor::shell::http
