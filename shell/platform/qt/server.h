#pragma once
// The loopback HTTP/1.1 server behind the app origin: bound to 127.0.0.1 on a free port, it answers
// GET and HEAD for the app host from the asset map, each request on a runtime worker.
//
// Any local process can reach the port, so memory, time and connections per client are bounded
// (ServerLimits): a client can slow down only itself, and the web view's requests are always served.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "assets.h"
#include "http.h"

namespace vellor::shell {

// The server's bounds. The defaults are the program's; tests shorten the times.
struct ServerLimits {
    // A request head (empty lines before it included) longer than this gets 431.
    std::size_t max_head_bytes = http::MAX_HEAD_BYTES;  // 16 KiB
    // A connection whose answers not yet taken by the client exceed this is not read until they drain.
    std::size_t max_unsent_bytes = 1024 * 1024;
    // A connection that has not completed its request head this long after it opened or began the
    // head is closed.
    std::chrono::milliseconds head_timeout{15000};
    // A connection that waits this long for its next request, or for its client to take an answer,
    // is closed.
    std::chrono::milliseconds idle_timeout{60000};
    // Open connections at most; a new one closes the connection idle the longest.
    std::size_t max_connections = 128;
};

struct ServerConfig {
    std::string app_host;
    // Answers one request for an origin-form target. Runs on a worker thread.
    std::function<HttpResponse(const std::string& target)> serve;
    // Runs a task on a worker thread.
    std::function<void(std::function<void()>)> spawn;
    ServerLimits limits;
};

// A listening socket, bound before the engine starts so that its port can go into the engine's switches.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};
// Binds `address` (an IPv4 address) on a free port and listens; an error text on failure.
std::variant<Listener, std::string> bind_listener(const std::string& address);

class LoopbackServer {
public:
    // Serves connections on `listener` from a thread of its own. Needs a Qt application object.
    static std::variant<std::unique_ptr<LoopbackServer>, std::string> start(Listener listener, ServerConfig config);
    // Closes every connection and the listening socket and ends the server's thread; replies that
    // workers finish later are dropped.
    ~LoopbackServer();

    std::uint16_t port() const { return port_; }

    struct Core;

private:
    LoopbackServer() = default;
    std::uint16_t port_ = 0;
    Core* core_ = nullptr;  // lives in the server thread
    void* thread_ = nullptr;
};

}  // namespace vellor::shell
