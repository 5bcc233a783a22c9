// The loopback server over real sockets, serving the compiled-in asset map on the runtime's workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets.h"
#include "config.h"
#include "qt/server.h"
#include "runtime.h"

using namespace vellor;
using namespace vellor::shell;

namespace {

struct Response {
    int status = 0;
    std::string head;
    std::string body;
};

class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};  // only a guard against a hang; no test depends on it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Reads one response; status 0 when the connection ended first.
    Response read(bool head_request = false) {
        Response r;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return r;
        r.head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        r.status = std::stoi(r.head.substr(9, 3));
        std::size_t cl = r.head.find("Content-Length: ");
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
        if (head_request) len = 0;
        while (buf_.size() < len)
            if (!fill()) return Response{};
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
        return r;
    }
    // True when the server closed the connection (after any buffered bytes).
    bool closed_by_server() {
        while (fill()) {
        }
        return last_read_ == 0;
    }

private:
    bool fill() {
        char chunk[65536];
        last_read_ = ::recv(fd_, chunk, sizeof chunk, 0);
        if (last_read_ <= 0) return false;
        buf_.append(chunk, std::size_t(last_read_));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    ssize_t last_read_ = -1;
    std::string buf_;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto listener = bind_listener("127.0.0.1");
        ASSERT_TRUE(std::holds_alternative<Listener>(listener));
        ServerConfig config;
        config.app_host = std::string(APP_HOST);
        config.serve = [](const std::string& target) { return serve_asset(embedded_assets(), target, APP_ORIGIN); };
        config.spawn = [](std::function<void()> task) { runtime::spawn(std::move(task)); };
        auto started = LoopbackServer::start(std::get<Listener>(listener), std::move(config));
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackServer>>(started));
        server = std::move(std::get<std::unique_ptr<LoopbackServer>>(started));
    }
    std::unique_ptr<LoopbackServer> server;
};

const char* GET_INDEX = "GET /index.html HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n";

}  // namespace

TEST_F(ServerTest, ServesTheStartPageForTheAppHost) {
    Client c(server->port());
    ASSERT_TRUE(c.connected());
    c.send(GET_INDEX);
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(r.head.find("Access-Control-Allow-Origin: http://vellor.localhost"), std::string::npos);
    EXPECT_EQ(r.head.find("Content-Security-Policy"), std::string::npos);
    EXPECT_EQ(r.body, lookup_asset(embedded_assets(), "/index.html").value());
}

TEST_F(ServerTest, ForeignHostGets403AndTheConnectionStaysUsable) {
    Client c(server->port());
    c.send("GET /index.html HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    EXPECT_EQ(c.read().status, 403);
    c.send(GET_INDEX);
    EXPECT_EQ(c.read().status, 200);
}

TEST_F(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
    Client c(server->port());
    c.send(std::string(GET_INDEX) +
           "HEAD /assets/logo-word-white.png HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n"
           "GET /assets/logo-word-white.png?v=2 HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n");
    Response first = c.read();
    Response head = c.read(true);
    Response png = c.read();
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("location.replace"), std::string::npos);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("Content-Type: image/png"), std::string::npos);
    EXPECT_EQ(png.body.substr(1, 3), "PNG");
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(png.body.size())), std::string::npos);
}

TEST_F(ServerTest, OnlyGetAndHeadAreServed) {
    Client c(server->port());
    c.send("POST /index.html HTTP/1.1\r\nHost: vellor.localhost\r\nContent-Length: 2\r\n\r\nhi");
    Response r = c.read();
    EXPECT_EQ(r.status, 405);
    EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos);
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, MalformedRequestsGet400AndAClosedConnection) {
    const char tls[] = "\x16\x03\x01\x00\xff\r\n\r\n";
    for (std::string junk : {std::string(tls, sizeof tls - 1), std::string("GET / HTTP/9\r\n\r\n"),
                             std::string("GET / HTTP/1.1\r\nHost: vellor.localhost\r\n bad\r\n\r\n")}) {
        Client c(server->port());
        c.send(junk);
        EXPECT_EQ(c.read().status, 400);
        EXPECT_TRUE(c.closed_by_server());
    }
    Client big(server->port());
    big.send("GET / HTTP/1.1\r\nHost: vellor.localhost\r\nX: " + std::string(20000, 'a'));
    EXPECT_EQ(big.read().status, 431);
}

TEST_F(ServerTest, SurvivesClientsThatLeaveEarlyAndServesManyAtOnce) {
    for (int i = 0; i < 8; ++i) {
        Client gone(server->port());
        gone.send(i % 2 ? std::string(GET_INDEX) : std::string("GET /index.html HTTP/1.1\r\nHo"));
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 24; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
        clients.back()->send("GET /vellor-filters/index.html HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n");
    }
    for (auto& c : clients) {
        Response r = c->read();
        EXPECT_EQ(r.status, 200);
        EXPECT_GT(r.body.size(), 1000u);
    }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
    Client c(server->port());
    c.send("GET /index.html HTTP/1.1\r\nHost: vellor.localhost\r\nConnection: close\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closed_by_server());
}

TEST(ServerBind, ForeignAddressFailsWithATextNotACrash) {
    auto listener = bind_listener("203.0.113.7");
    ASSERT_TRUE(std::holds_alternative<std::string>(listener));
    EXPECT_NE(std::get<std::string>(listener).find("cannot listen on 203.0.113.7"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<std::string>(bind_listener("not an address")));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
