#pragma once
// The loopback HTTP/1.1 server behind the app origin: bound to 127.0.0.1 on a free port, it answers
// GET and HEAD for the app host from the asset map, each request on a runtime worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "assets.h"

namespace vellor::shell {

struct ServerConfig {
    std::string app_host;
    // Answers one request for an origin-form target. Runs on a worker thread.
    std::function<HttpResponse(const std::string& target)> serve;
    // Runs a task on a worker thread.
    std::function<void(std::function<void()>)> spawn;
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
    ~LoopbackServer();

    std::uint16_t port() const { return port_; }

    struct Core;

private:
    LoopbackServer() = default;
    std::uint16_t port_ = 0;
    Core* core_ = nullptr;  // lives in the server thread; see the destructor
    void* thread_ = nullptr;
};

}  // namespace vellor::shell
