#pragma once
// HTTP/1.1 as the loopback server speaks it: parsing one request head, deciding what to answer and
// writing a response. No sockets here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.h"  // HttpResponse

namespace vellor::shell::http {

inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;

struct Request {
    std::string method;
    std::string target;
    int minor_version = 1;  // HTTP/1.x
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::size_t> content_length;
    bool chunked = false;
    bool keep_alive = true;  // from the version and the Connection header

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
    bool has_body() const { return chunked || (content_length && *content_length > 0); }
};

enum class ParseStatus { Incomplete, Complete, Malformed, TooLarge };

// Finds where a request head ends while its bytes come in, looking at each byte once: feed it the
// same buffer again as it grows. Empty lines before the request line belong to the head.
class HeadFinder {
public:
    // The length of the head (leading empty lines and the final empty line included), or 0 while
    // the empty line that ends it has not come.
    std::size_t find(std::string_view buffer);
    // Bytes looked at so far.
    std::size_t scanned() const { return pos_; }
    void reset() { *this = HeadFinder(); }

private:
    std::size_t pos_ = 0;
    std::size_t line_bytes_ = 0;  // bytes of the current line so far
    bool leading_ = true;         // still in the empty lines before the request line
    bool cr_ = false;             // the current line so far is a lone CR
};

struct ParseResult {
    ParseStatus status = ParseStatus::Incomplete;
    Request request;
    std::size_t consumed = 0;  // bytes of the head, when Complete
    std::string error;         // why, when Malformed
};

// Parses the request head at the start of `buffer` (its body, if any, is not read). Every byte of the
// head counts against `max_head`, empty lines before the request line included.
ParseResult parse_request(std::string_view buffer, std::size_t max_head = MAX_HEAD_BYTES);

// What to do with a parsed request.
struct Route {
    // Set: answer with this response. Unset: serve `path` from the asset map.
    std::optional<HttpResponse> answer;
    std::string path;         // origin-form target, when served
    bool close_after = false;  // the connection cannot be reused
};
// Only GET and HEAD for `app_host` are served; any other Host gets 403.
Route route_request(const Request& request, std::string_view app_host);

// A short plain-text response with the given status.
HttpResponse error_response(int status, std::string_view text);

// Status line, headers (plus Content-Length and Connection) and, unless `head_only`, the body.
std::string serialize(const HttpResponse& response, bool head_only, bool keep_alive);

std::string_view reason_phrase(int status);

}  // namespace vellor::shell::http
