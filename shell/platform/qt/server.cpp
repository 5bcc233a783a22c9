#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "http.h"

namespace vellor::shell {

namespace {
// A connection that keeps sending while its request is being served is cut off past this.
constexpr qsizetype MAX_BUFFERED = 1 << 20;
}  // namespace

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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        std::string err = "cannot listen on " + address + ": " + std::strerror(errno);
        ::close(fd);
        return err;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return Listener{fd, ntohs(sa.sin_port)};
}

struct LoopbackServer::Core : QObject {
    struct Conn {
        QTcpSocket* socket = nullptr;
        QByteArray buffer;
        bool busy = false;     // a request is being served; later ones wait in the buffer
        bool closing = false;  // no more requests are read
    };

    ServerConfig config;
    QTcpServer* tcp = nullptr;
    std::unordered_map<quint64, Conn> conns;
    quint64 next_id = 1;

    bool listen_on(int fd) {
        tcp = new QTcpServer(this);
        if (!tcp->setSocketDescriptor(fd)) return false;
        connect(tcp, &QTcpServer::newConnection, this, [this] { accept_all(); });
        return true;
    }

    void accept_all() {
        while (QTcpSocket* s = tcp->nextPendingConnection()) {
            quint64 id = next_id++;
            conns[id].socket = s;
            connect(s, &QTcpSocket::readyRead, this, [this, id] { on_read(id); });
            connect(s, &QTcpSocket::disconnected, this, [this, id] { drop(id); });
            if (s->bytesAvailable() > 0) on_read(id);
        }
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
        c.buffer.append(c.socket->readAll());
        if (c.closing) {
            c.buffer.clear();
            return;
        }
        if (c.busy && c.buffer.size() > MAX_BUFFERED) {
            c.closing = true;
            c.socket->abort();
            return;
        }
        process(id);
    }

    void send_and_maybe_close(Conn& c, const std::string& bytes, bool close) {
        c.socket->write(bytes.data(), qint64(bytes.size()));
        if (close) {
            c.closing = true;
            c.buffer.clear();
            c.socket->disconnectFromHost();
        }
    }

    void process(quint64 id) {
        for (;;) {
            auto it = conns.find(id);
            if (it == conns.end()) return;
            Conn& c = it->second;
            if (c.busy || c.closing || c.buffer.isEmpty()) return;

            std::string_view data(c.buffer.constData(), std::size_t(c.buffer.size()));
            http::ParseResult parsed = http::parse_request(data);
            if (parsed.status == http::ParseStatus::Incomplete) return;
            if (parsed.status == http::ParseStatus::Malformed) {
                send_and_maybe_close(c, http::serialize(http::error_response(400, "Bad Request"), false, false), true);
                return;
            }
            if (parsed.status == http::ParseStatus::TooLarge) {
                send_and_maybe_close(
                    c, http::serialize(http::error_response(431, "Request Header Fields Too Large"), false, false),
                    true);
                return;
            }
            c.buffer.remove(0, qsizetype(parsed.consumed));
            const http::Request& req = parsed.request;
            http::Route route = http::route_request(req, config.app_host);
            const bool head = req.method == "HEAD";
            if (route.answer) {
                send_and_maybe_close(c, http::serialize(*route.answer, head, !route.close_after), route.close_after);
                continue;
            }

            c.busy = true;
            const bool keep = !route.close_after;
            QPointer<Core> self(this);
            config.spawn([self, serve = config.serve, target = std::move(route.path), head, keep, id] {
                std::string bytes;
                try {
                    bytes = http::serialize(serve(target), head, keep);
                } catch (...) {
                    bytes = http::serialize(http::error_response(500, "Internal Server Error"), head, false);
                }
                // The core is never deleted while the process runs (see ~LoopbackServer), so posting to
                // it from here is safe; the QPointer catches a server torn down in tests.
                QMetaObject::invokeMethod(
                    self.data(), [self, id, bytes = std::move(bytes), keep] {
                        if (self) self->finish(id, bytes, !keep);
                    },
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

    void stop() {
        if (tcp) tcp->close();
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
    core->moveToThread(thread);
    thread->start();
    bool ok = false;
    QMetaObject::invokeMethod(
        core, [&] { ok = core->listen_on(listener.fd); }, Qt::BlockingQueuedConnection);
    if (!ok) {
        QString err = core->tcp ? core->tcp->errorString() : QString("no server");
        thread->quit();
        thread->wait();
        ::close(listener.fd);
        return "cannot serve on the loopback socket: " + err.toStdString();
    }
    std::unique_ptr<LoopbackServer> server(new LoopbackServer());
    server->port_ = listener.port;
    server->core_ = core;
    server->thread_ = thread;
    return server;
}

LoopbackServer::~LoopbackServer() {
    auto* thread = static_cast<QThread*>(thread_);
    QMetaObject::invokeMethod(core_, [core = core_] { core->stop(); }, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    // Workers may still post replies to the core: it stays allocated (a few bytes), the thread object
    // too, so those posts land in a queue that is never run instead of in freed memory.
}

}  // namespace vellor::shell
