// The loopback server's request path without sockets: the head found as bytes come in, parsing,
// routing, and serving the routed path from the compiled-in asset map.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets.h"
#include "config.h"
#include "fuzz_check.h"
#include "http.h"

using namespace vellor;
using namespace vellor::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The end of the head is the same whether the bytes came at once or in pieces.
    http::HeadFinder whole;
    const std::size_t head = whole.find(input);
    http::HeadFinder pieces;
    std::size_t found = 0;
    const std::size_t step = size / 3 + 1;
    for (std::size_t n = step; !found; n += step) {
        found = pieces.find(input.substr(0, std::min(n, size)));
        if (n >= size) break;
    }
    FUZZ_CHECK(found == head);
    FUZZ_CHECK(head <= size);

    http::ParseResult parsed = http::parse_request(input);
    if (parsed.status == http::ParseStatus::Incomplete) {
        FUZZ_CHECK(head == 0 && size <= http::MAX_HEAD_BYTES);
        return 0;
    }
    if (parsed.status == http::ParseStatus::TooLarge) {
        FUZZ_CHECK(head > http::MAX_HEAD_BYTES || (head == 0 && size > http::MAX_HEAD_BYTES));
        return 0;
    }
    FUZZ_CHECK(head > 0 && head <= http::MAX_HEAD_BYTES);
    if (parsed.status == http::ParseStatus::Malformed) return 0;
    FUZZ_CHECK(parsed.consumed == head);

    const http::Request& req = parsed.request;
    http::Route route = http::route_request(req, APP_HOST);
    const bool head_only = req.method == "HEAD";
    if (route.answer) {
        FUZZ_CHECK(route.answer->status >= 400 && route.answer->status < 500);
        const std::string bytes = http::serialize(*route.answer, head_only, !route.close_after);
        FUZZ_CHECK(bytes.compare(0, 9, "HTTP/1.1 ") == 0);
        return 0;
    }
    FUZZ_CHECK(!route.path.empty() && route.path.front() == '/');
    // Every path under the app origin finds an asset: the start page is the last candidate.
    HttpResponse response = serve_asset(embedded_assets(), route.path, APP_ORIGIN);
    FUZZ_CHECK(response.status == 200);
    FUZZ_CHECK(!response.body.empty());
    const std::string bytes = http::serialize(response, head_only, !route.close_after);
    FUZZ_CHECK(bytes.compare(0, 15, "HTTP/1.1 200 OK") == 0);
    return 0;
}
