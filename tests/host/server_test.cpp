// The loopback server over real sockets, serving the compiled-in asset map on the runtime's workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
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
    // Port 0: a socket not yet connected (see connect_to).
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};  // only a guard against a hang; no test depends on it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (port) connect_to(port);
    }
    void connect_to(std::uint16_t port) {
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
    // Sends what the connection takes; false once the server has closed it.
    bool try_send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }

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

std::unique_ptr<LoopbackServer> start_server(ServerLimits limits = {},
                                             std::function<HttpResponse(const std::string&)> serve = {}) {
    auto listener = bind_listener("127.0.0.1");
    EXPECT_TRUE(std::holds_alternative<Listener>(listener));
    if (!std::holds_alternative<Listener>(listener)) return nullptr;
    ServerConfig config;
    config.app_host = std::string(APP_HOST);
    config.serve = serve ? std::move(serve)
                         : [](const std::string& target) { return serve_asset(embedded_assets(), target, APP_ORIGIN); };
    config.spawn = [](std::function<void()> task) { runtime::spawn(std::move(task)); };
    config.limits = limits;
    auto started = LoopbackServer::start(std::get<Listener>(listener), std::move(config));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackServer>>(started));
    if (!std::holds_alternative<std::unique_ptr<LoopbackServer>>(started)) return nullptr;
    return std::move(std::get<std::unique_ptr<LoopbackServer>>(started));
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = start_server();
        ASSERT_TRUE(server);
    }
    std::unique_ptr<LoopbackServer> server;
};

// Waits for `done`, polling; false when it did not come within a generous time.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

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

TEST(ServerLimitsTest, EveryByteOfAHeadCountsLeadingLineEndsIncluded) {
    auto server = start_server();
    ASSERT_TRUE(server);
    const std::string request = GET_INDEX;
    struct Case {
        std::string bytes;
        int status;
    } cases[] = {
        {std::string(200, '\n') + request, 200},                                  // a few empty lines are fine
        {std::string(16 * 1024 - request.size(), '\n') + request, 200},           // exactly the limit
        {std::string(16 * 1024 - request.size() + 1, '\n') + request, 431},       // one byte over
        {std::string(16 * 1024 + 1, '\r'), 431},                                   // line ends only
        {[] {
             std::string s;
             for (int i = 0; i < 8193; ++i) s += "\r\n";
             return s;
         }(),
         431},
    };
    for (const Case& c : cases) {
        Client client(server->port());
        client.send(c.bytes);
        Response r = client.read();
        EXPECT_EQ(r.status, c.status) << c.bytes.size() << " bytes";
        if (c.status == 200) {
            EXPECT_EQ(r.body, lookup_asset(embedded_assets(), "/index.html").value());
        }
        else {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
}

TEST(ServerLimitsTest, AHeadSentByteByByteIsServed) {
    auto server = start_server();
    ASSERT_TRUE(server);
    Client c(server->port());
    const std::string request = std::string("\r\n\r\n") + GET_INDEX;
    for (char ch : request) c.send(std::string_view(&ch, 1));
    EXPECT_EQ(c.read().status, 200);
}

// A client that pipelines requests and never reads is no longer read once its answers pile up, and
// is served in full, in order, when it takes them.
TEST(ServerLimitsTest, PipelinedRequestsWaitWhileAnswersPileUp) {
    constexpr std::size_t BODY = 1 << 20;
    constexpr int REQUESTS = 200;  // 200 MiB of answers if nothing held them back
    std::atomic<int> served{0};
    ServerLimits limits;
    limits.max_unsent_bytes = 256 * 1024;
    auto server = start_server(limits, [&](const std::string& target) {
        ++served;
        HttpResponse r;
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.body = std::string(BODY, char('a' + std::stoi(target.substr(1)) % 26));
        return r;
    });
    ASSERT_TRUE(server);
    Client c(server->port());
    std::string requests;
    for (int i = 0; i < REQUESTS; ++i)
        requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n";
    c.send(requests);

    // Served answers stop at what the socket buffers hold (a few MiB on loopback), far below 200.
    int last = -1;
    ASSERT_TRUE(eventually([&] {
        int now = served.load();
        bool still = now == last && now > 0;
        last = now;
        if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return still;
    }));
    EXPECT_LT(served.load(), 40);

    for (int i = 0; i < REQUESTS; ++i) {
        Response r = c.read();
        ASSERT_EQ(r.status, 200) << i;
        ASSERT_EQ(r.body.size(), BODY) << i;
        ASSERT_EQ(r.body[BODY / 2], char('a' + i % 26)) << i;
    }
    EXPECT_EQ(served.load(), REQUESTS);
}

TEST(ServerLimitsTest, LateHeadsAndIdleConnectionsAreClosed) {
    ServerLimits limits;
    limits.head_timeout = std::chrono::milliseconds(500);
    limits.idle_timeout = std::chrono::milliseconds(1500);
    auto server = start_server(limits);
    ASSERT_TRUE(server);

    Client silent(server->port());  // never sends a byte
    Client partial(server->port());
    partial.send("GET /index.html HTTP/1.1\r\nHo");
    Client idle(server->port());  // keep-alive after one answer
    idle.send(GET_INDEX);
    EXPECT_EQ(idle.read().status, 200);
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_TRUE(partial.closed_by_server());
    EXPECT_TRUE(idle.closed_by_server());

    // A head dribbled in one byte at a time is closed all the same once its time is up.
    Client dribble(server->port());
    std::atomic<bool> cut{false};
    std::thread sender([&] {
        std::string line = "GET /index.html HTTP/1.1\r\nX-Slow: ";
        for (int i = 0; i < 2000 && !cut; ++i) {
            char ch = i < int(line.size()) ? line[i] : 'a';
            if (!dribble.try_send(std::string_view(&ch, 1))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_TRUE(dribble.closed_by_server());
    cut = true;
    sender.join();

    // A connection that keeps asking stays open past both limits.
    Client busy(server->port());
    const auto until = std::chrono::steady_clock::now() + 2 * limits.idle_timeout;
    int answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        busy.send(GET_INDEX);
        ASSERT_EQ(busy.read().status, 200) << "after " << answered << " answers";
        ++answered;
        std::this_thread::sleep_for(limits.idle_timeout / 10);
    }
}

// Past the cap, a newcomer closes the connection waiting longest since it was last answered, so a
// client that is being served keeps its connection and a new client is always served.
TEST(ServerLimitsTest, ConnectionCapDropsTheLongestIdle) {
    ServerLimits limits;
    limits.max_connections = 8;
    auto server = start_server(limits);
    ASSERT_TRUE(server);

    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<Client>(server->port()));
    // Both are answered after the six idle ones were taken.
    Client probe(server->port());
    probe.send(GET_INDEX);
    ASSERT_EQ(probe.read().status, 200);
    Client web(server->port());
    web.send(GET_INDEX);
    ASSERT_EQ(web.read().status, 200);

    // Two newcomers close the two oldest idle connections; the answered ones stay usable.
    Client extra1(server->port()), extra2(server->port());
    EXPECT_TRUE(idle[0]->closed_by_server());
    EXPECT_TRUE(idle[1]->closed_by_server());
    web.send(GET_INDEX);
    EXPECT_EQ(web.read().status, 200);

    // After a flood of idle connections a new client is served all the same.
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Client>(server->port()));
    Client late(server->port());
    late.send(GET_INDEX);
    EXPECT_EQ(late.read().status, 200);
}

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Out of descriptors, the server closes its longest-idle connection to take a new one, again and again,
// instead of leaving new clients waiting.
TEST(ServerLimitsTest, OutOfDescriptorsTheLongestIdleMakesRoom) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks open pipes; in a process without a free descriptor they report
    // memory they could not look at as broken.
    GTEST_SKIP() << "needs a process that may run out of descriptors";
#endif
    auto server = start_server();
    ASSERT_TRUE(server);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    {
        // The clients' sockets exist before the limit, so the server has the 10 descriptors left to itself.
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 29; ++i) idle.push_back(std::make_unique<Client>(0));
        Client late(0);
        rlimit low = saved;
        low.rlim_cur = rlim_t(open_descriptors() + 10);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (auto& c : idle) {
            c->connect_to(server->port());
            ASSERT_TRUE(c->connected());
        }
        late.connect_to(server->port());
        ASSERT_TRUE(late.connected());
        late.send(GET_INDEX);
        EXPECT_EQ(late.read().status, 200);
        EXPECT_TRUE(idle.front()->closed_by_server());
    }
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
