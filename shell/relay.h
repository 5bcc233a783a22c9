#pragma once
// The portal relay: the host command `kv_fetch` and the HTTPS exchange behind it.
//
// A page sends {url, method, body?, headers?}; the host checks that the address starts with
// PORTAL_BASE_URL, performs the request on the runtime's blocking pool and answers with
// {"status":N,"headers":{...},"body":"<base64>"}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "invoke.h"

namespace vellor {

// Only addresses starting with these 46 bytes are relayed (byte comparison of the text as sent).
inline constexpr std::string_view PORTAL_BASE_URL = "https://kv-portal.wolkenbucht.orvantek.studio/";

// Largest decoded response body handed back; the rest of a longer body is not read.
inline constexpr std::size_t RELAY_BODY_LIMIT = 67108864;

using HeaderMap = std::unordered_map<std::string, std::string>;

// Arguments of one `kv_fetch` call.
struct KvRequest {
    std::string url;
    std::string method;
    std::optional<std::string> body;       // absent or null: no body
    std::optional<HeaderMap> headers;      // absent or null: no caller headers
};

// Result of one exchange. `body` is the response body in Base64 (standard alphabet, padded).
struct KvResponse {
    std::uint16_t status = 0;
    HeaderMap headers;                     // lower-case name -> first value
    std::string body;
};

// Why an exchange produced no response (the text goes to the page unchanged).
struct RelayFailure {
    std::string text;
};

using RelayResult = std::variant<KvResponse, RelayFailure>;

// How an exchange reaches the network. The shipped program only ever uses the defaults; tests and
// benchmarks pass their own values to talk to a local portal.
struct RelayOptions {
    // PEM trust roots. Empty: the public roots compiled into the program.
    std::string trust_roots;
    // CURLOPT_RESOLVE entries ("host:port:address"). Empty: the system resolver only.
    std::vector<std::string> resolve;
    // CURLOPT_CONNECT_TO entries ("host:port:connect-host:connect-port"), e.g. to send the portal's
    // host name to 127.0.0.1:PORT while TLS still checks the portal's name.
    std::vector<std::string> connect_to;
    // TCP connect plus TLS handshake limit.
    long connect_timeout_ms = 30000;
    // Stall bound: after connecting, an exchange that moves less than one byte per second for this
    // many seconds in a row fails. Never cuts a transfer that is still making progress.
    long stall_seconds = 120;
};

// The compiled-in public trust roots (Debian's ca-certificates bundle at build time), PEM text.
std::string_view compiled_trust_roots();

// Byte-wise prefix check against PORTAL_BASE_URL.
bool relay_url_allowed(std::string_view url);

// Takes the four arguments out of a command's argument object. Returns the argument error text of
// the first bad member, or nothing when all were taken.
std::optional<std::string> take_kv_request(const nlohmann::json& args, KvRequest& out);

// The reply text: {"status":N,"headers":{...},"body":"..."} without white space.
std::string write_kv_response(KvResponse&& response);

// The HTTP exchange. Blocking; runs on a blocking-pool thread. Owns its inputs.
RelayResult perform_relay_request(std::string method, std::string url, std::optional<std::string> body,
                                  std::optional<HeaderMap> headers, const RelayOptions& options = {});

// The asynchronous command body: takes the arguments, checks the address, runs the exchange on the
// blocking pool and replies exactly once through `inv.respond`. Runs on a runtime worker.
void relay_kv_fetch(Invocation inv, RelayOptions options = {});

// The program's command handler: takes "kv_fetch" (exact bytes) and starts its task; any other name
// is left to the shell. Never blocks.
bool handle_invoke(Invocation& inv);

// The same handler with other network options (test builds of the host, benchmarks).
CommandHandler make_invoke_handler(RelayOptions options);

}  // namespace vellor
