#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "http.h"

namespace vellor::shell {

std::variant<Listener, std::string> bind_listener(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        ::close(fd);
        return "invalid bind address " + address;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        std::string err = "cannot listen on " + address + ": " + std::strerror(errno);
        ::close(fd);
        return err;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return Listener{fd, ntohs(sa.sin_port)};
}

namespace {

using Clock = std::chrono::steady_clock;

// Replies from workers reach the core through this; the server's end clears `core` under the lock,
// so a worker that finishes later posts nowhere.
struct Mailbox {
    std::mutex mu;
    LoopbackServer::Core* core = nullptr;
};

// Bytes the socket itself buffers ahead of what the server has taken.
constexpr qint64 SOCKET_READ_BUFFER = 64 * 1024;
// Connections accepted per wake-up. Few, so that in a burst of connects the requests of those already
// taken are read before the cap makes newer ones push them out.
constexpr int ACCEPTS_PER_WAKE = 8;

}  // namespace

struct LoopbackServer::Core : QObject {
    struct Conn {
        QTcpSocket* socket = nullptr;
        QByteArray buffer;         // bytes taken from the socket that are not yet a complete head
        http::HeadFinder finder;   // where the search for the head's end stopped in `buffer`
        bool busy = false;         // a request is being served; the next waits in the socket
        bool closing = false;      // no more requests are read
        bool served_any = false;   // a request was answered: waiting for the next is being idle
        Clock::time_point head_since;   // when the current head began (or the connection opened)
        Clock::time_point last_io;      // the last byte read or written
        Clock::time_point last_served;  // opened or last answered: the order of dropping
    };

    ServerConfig config;
    std::shared_ptr<Mailbox> mailbox;
    int listen_fd = -1;
    QSocketNotifier* notifier = nullptr;
    QTimer* sweeper = nullptr;
    std::unordered_map<quint64, Conn> conns;
    quint64 next_id = 1;

    const ServerLimits& limits() const { return config.limits; }

    bool listen_on(int fd) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        listen_fd = fd;
        notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { accept_some(); });
        sweeper = new QTimer(this);
        auto shortest = std::min(limits().head_timeout, limits().idle_timeout);
        sweeper->setInterval(std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000)));
        connect(sweeper, &QTimer::timeout, this, [this] { sweep(); });
        sweeper->start();
        return true;
    }

    void accept_some() {
        bool made_room = false;  // the last step closed a connection to free a descriptor
        for (int n = 0; n < ACCEPTS_PER_WAKE; ++n) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: a waiting client must not lock out every later one. Make room
                    // as at the cap; when that does not help, wait a moment instead of spinning on the
                    // ready socket.
                    if (!made_room && !conns.empty()) {
                        made_room = true;
                        close_conn(longest_idle());
                        continue;
                    }
                    notifier->setEnabled(false);
                    QTimer::singleShot(100, this, [this] {
                        if (notifier) notifier->setEnabled(true);
                    });
                }
                return;
            }
            made_room = false;
            if (conns.size() >= limits().max_connections) close_conn(longest_idle());
            adopt(fd);
        }
    }

    void adopt(int fd) {
        auto* s = new QTcpSocket(this);
        if (!s->setSocketDescriptor(qintptr(fd))) {
            ::close(fd);
            delete s;
            return;
        }
        s->setReadBufferSize(SOCKET_READ_BUFFER);
        const quint64 id = next_id++;
        Conn& c = conns[id];
        c.socket = s;
        c.head_since = c.last_io = c.last_served = Clock::now();
        connect(s, &QTcpSocket::readyRead, this, [this, id] { on_read(id); });
        connect(s, &QTcpSocket::bytesWritten, this, [this, id] { on_written(id); });
        connect(s, &QTcpSocket::disconnected, this, [this, id] { drop(id); });
        if (s->bytesAvailable() > 0) on_read(id);
    }

    // The connection to drop for a newcomer: the one longest without an answer, not being served
    // if there is such.
    quint64 longest_idle() const {
        quint64 best = 0;
        bool best_busy = true;
        Clock::time_point best_time{};
        for (const auto& [id, c] : conns) {
            if (best == 0 || (best_busy && !c.busy) || (best_busy == c.busy && c.last_served < best_time)) {
                best = id;
                best_busy = c.busy;
                best_time = c.last_served;
            }
        }
        return best;
    }

    void close_conn(quint64 id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        QTcpSocket* s = it->second.socket;
        conns.erase(it);
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }

    void drop(quint64 id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        it->second.socket->deleteLater();
        conns.erase(it);
    }

    void on_read(quint64 id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn& c = it->second;
        if (c.closing) {
            c.socket->readAll();  // nothing more is answered; keep the socket drained
            return;
        }
        process(id);
    }

    void on_written(quint64 id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        it->second.last_io = Clock::now();
        process(id);  // the client took answers: requests held back may go on
    }

    void send_and_maybe_close(Conn& c, const std::string& bytes, bool close) {
        c.socket->write(bytes.data(), qint64(bytes.size()));
        c.served_any = true;
        c.last_served = c.last_io = Clock::now();
        if (close) {
            c.closing = true;
            c.buffer.clear();
            c.socket->disconnectFromHost();
        }
    }

    void answer_and_close(Conn& c, int status, std::string_view text) {
        send_and_maybe_close(c, http::serialize(http::error_response(status, text), false, false), true);
    }

    void process(quint64 id) {
        for (;;) {
            auto it = conns.find(id);
            if (it == conns.end()) return;
            Conn& c = it->second;
            if (c.busy || c.closing) return;
            // Answers the client does not take hold back its next requests: they stay in the socket,
            // whose buffer is bounded, and the kernel then slows the client down.
            if (std::size_t(c.socket->bytesToWrite()) > limits().max_unsent_bytes) return;

            std::size_t head_len = c.finder.find(std::string_view(c.buffer.constData(), std::size_t(c.buffer.size())));
            if (head_len == 0) {
                // Take only what the head may still need; the rest waits in the socket.
                const qint64 want = qint64(limits().max_head_bytes) + 1 - c.buffer.size();
                QByteArray more = want > 0 ? c.socket->read(want) : QByteArray();
                if (more.isEmpty()) {
                    if (std::size_t(c.buffer.size()) > limits().max_head_bytes)
                        answer_and_close(c, 431, "Request Header Fields Too Large");
                    return;
                }
                const Clock::time_point now = Clock::now();
                if (c.buffer.isEmpty() && c.served_any) c.head_since = now;
                c.last_io = now;
                c.buffer.append(more);
                continue;
            }

            std::string_view data(c.buffer.constData(), head_len);
            http::ParseResult parsed = http::parse_request(data, limits().max_head_bytes);
            if (parsed.status == http::ParseStatus::TooLarge)
                return answer_and_close(c, 431, "Request Header Fields Too Large");
            if (parsed.status != http::ParseStatus::Complete) return answer_and_close(c, 400, "Bad Request");
            c.buffer.remove(0, qsizetype(head_len));
            c.finder.reset();
            c.head_since = Clock::now();  // a pipelined next head begins now
            const http::Request& req = parsed.request;
            http::Route route = http::route_request(req, config.app_host);
            const bool head = req.method == "HEAD";
            if (route.answer) {
                send_and_maybe_close(c, http::serialize(*route.answer, head, !route.close_after), route.close_after);
                continue;
            }

            c.busy = true;
            const bool keep = !route.close_after;
            config.spawn([mailbox = mailbox, serve = config.serve, target = std::move(route.path), head, keep, id] {
                std::string bytes;
                try {
                    bytes = http::serialize(serve(target), head, keep);
                } catch (...) {
                    bytes = http::serialize(http::error_response(500, "Internal Server Error"), head, false);
                }
                std::lock_guard lock(mailbox->mu);
                if (Core* core = mailbox->core)
                    QMetaObject::invokeMethod(
                        core, [core, id, bytes = std::move(bytes), keep] { core->finish(id, bytes, !keep); },
                        Qt::QueuedConnection);
            });
            return;
        }
    }

    void finish(quint64 id, const std::string& bytes, bool close) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn& c = it->second;
        c.busy = false;
        send_and_maybe_close(c, bytes, close);
        if (!close) process(id);
    }

    // Closes connections past their time: a head not completed in time, or nothing moving while
    // waiting for the next request or for the client to take its answers.
    void sweep() {
        const Clock::time_point now = Clock::now();
        std::vector<quint64> late;
        for (const auto& [id, c] : conns) {
            if (c.busy) continue;
            // While answers are still going out, the client is the one to wait for.
            const bool in_head =
                !c.closing && c.socket->bytesToWrite() == 0 && (!c.buffer.isEmpty() || !c.served_any);
            if (in_head ? now - c.head_since > limits().head_timeout : now - c.last_io > limits().idle_timeout)
                late.push_back(id);
        }
        for (quint64 id : late) close_conn(id);
    }

    void stop() {
        delete notifier;
        notifier = nullptr;
        delete sweeper;
        sweeper = nullptr;
        if (listen_fd >= 0) ::close(listen_fd);
        listen_fd = -1;
        // abort() reports the disconnection at once, and that handler edits `conns`.
        auto open = std::move(conns);
        conns.clear();
        for (auto& [id, c] : open) {
            c.socket->disconnect(this);
            c.socket->abort();
            delete c.socket;
        }
    }
};

std::variant<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(Listener listener,
                                                                                  ServerConfig config) {
    auto* thread = new QThread();
    thread->setObjectName("vellor-http");
    auto* core = new Core();
    core->config = std::move(config);
    core->mailbox = std::make_shared<Mailbox>();
    core->mailbox->core = core;
    core->moveToThread(thread);
    thread->start();
    bool ok = false;
    QMetaObject::invokeMethod(
        core, [&] { ok = core->listen_on(listener.fd); }, Qt::BlockingQueuedConnection);
    if (!ok) {
        const std::string err = std::strerror(errno);
        QMetaObject::invokeMethod(core, [core] { core->deleteLater(); }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
        delete thread;
        ::close(listener.fd);
        return "cannot serve on the loopback socket: " + err;
    }
    std::unique_ptr<LoopbackServer> server(new LoopbackServer());
    server->port_ = listener.port;
    server->core_ = core;
    server->thread_ = thread;
    return server;
}

LoopbackServer::~LoopbackServer() {
    auto* thread = static_cast<QThread*>(thread_);
    QMetaObject::invokeMethod(
        core_,
        [core = core_] {
            core->stop();
            {
                std::lock_guard lock(core->mailbox->mu);
                core->mailbox->core = nullptr;
            }
            // Deleted by the thread's loop, with any replies still queued for it.
            core->deleteLater();
        },
        Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    delete thread;
}

}  // namespace vellor::shell
