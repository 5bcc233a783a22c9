// The relay's handling of whatever a server answers: a local server on 127.0.0.1 answers every
// connection with the fuzz input, and the relay's exchange and reply writing run on it. Every address,
// redirects included, is sent to that server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "http.h"
#include "relay.h"

using namespace vellor;

namespace {

class LocalServer {
public:
    LocalServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        std::thread([this] { loop(); }).detach();
    }

    std::uint16_t port() const { return port_; }

    void answer_with(std::string_view bytes) {
        std::lock_guard lock(mu_);
        answer_.assign(bytes);
    }

private:
    void loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            read_request(c);
            std::string answer;
            {
                std::lock_guard lock(mu_);
                answer = answer_;
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    // Reads the client's request head; something that is not one (a TLS hello after a redirect to
    // https) is answered as soon as the client pauses.
    static void read_request(int c) {
        std::string head;
        vellor::shell::http::HeadFinder finder;
        char buf[4096];
        while (head.size() < 65536 && finder.find(head) == 0) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, head.empty() ? 2000 : 20) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, std::size_t(n));
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::string answer_;
};

LocalServer& server() {
    static LocalServer* s = new LocalServer();  // lives as long as its thread: the whole run
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LocalServer& s = server();
    s.answer_with(std::string_view(reinterpret_cast<const char*>(data), size));

    RelayOptions options;
    options.connect_to = {"::127.0.0.1:" + std::to_string(s.port())};
    options.connect_timeout_ms = 5000;
    options.stall_seconds = 5;
    RelayResult result = perform_relay_request("GET", "http://kv.test/api/x", std::nullopt, std::nullopt, options);
    if (auto* failure = std::get_if<RelayFailure>(&result)) {
        FUZZ_CHECK(!failure->text.empty());
        return 0;
    }
    KvResponse& response = std::get<KvResponse>(result);
    // A success always carries a status a web Response can take.
    FUZZ_CHECK(response.status >= 200 && response.status <= 599);
    for (const auto& [name, value] : response.headers) FUZZ_CHECK(!name.empty());
    // The reply the page gets is JSON with the three members.
    const std::string reply = write_kv_response(std::move(response));
    nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded());
    FUZZ_CHECK(parsed.is_object() && parsed["status"].is_number_unsigned() && parsed["headers"].is_object() &&
               parsed["body"].is_string());
    return 0;
}
