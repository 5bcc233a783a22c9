// The loopback server under floods from a hostile local client: for each flood a fresh server process
// (the real server component on the compiled-in asset map, the program's limits) is started, flooded,
// and measured: its peak memory above what it held before the flood, and the time a normal client
// takes to GET the studio page on a fresh connection meanwhile.
//
// Run: <build>/bench/server_flood_bench [--quick | --serve]. Every flood is bounded in bytes, count and time and
// talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets.h"
#include "config.h"
#include "qt/server.h"
#include "runtime.h"

using namespace vellor;
using namespace vellor::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds elapsed since t, as a double so sub-millisecond times survive.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- the server process -------------------------------------------------------------------------

// Serves until its standard input closes. `nofile`: a descriptor limit for the process (0: as is).
[[noreturn]] void serve(int ready_fd, rlim_t nofile) {
    // A non-zero nofile lowers only the soft limit, keeping the hard one, so the process runs out
    // of descriptors at that count.
    if (nofile) {
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = nofile;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // QCoreApplication keeps references to argc and argv, so they live on this frame, which never
    // returns.
    int argc = 1;
    char name[] = "server_flood_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto listener = bind_listener("127.0.0.1");
    // Exit codes 2 and 3 end the child before the port is written; the parent then reads
    // end-of-file on the ready pipe and reports that the server did not start.
    if (!std::holds_alternative<Listener>(listener)) std::_Exit(2);
    ServerConfig config;
    config.app_host = std::string(APP_HOST);
    config.serve = [](const std::string& target) { return serve_asset(embedded_assets(), target, APP_ORIGIN); };
    config.spawn = [](std::function<void()> task) { runtime::spawn(std::move(task)); };
    auto started = LoopbackServer::start(std::get<Listener>(listener), std::move(config));
    if (!std::holds_alternative<std::unique_ptr<LoopbackServer>>(started)) std::_Exit(3);
    std::uint16_t port = std::get<std::unique_ptr<LoopbackServer>>(started)->port();
    (void)!::write(ready_fd, &port, sizeof port);
    ::close(ready_fd);
    // Blocks until the parent closes its end of the stdin pipe; _Exit then ends the child without
    // running destructors.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
}

// One forked server child: the parent learns its port through a ready pipe and stops it by closing
// the child's standard input, which the destructor does before reaping it.
struct ServerProcess {
    pid_t pid = -1;
    int stdin_fd = -1;
    std::uint16_t port = 0;

    explicit ServerProcess(rlim_t nofile = 0) {
        int ready[2], in[2];
        // Two pipes: the child writes its two-byte port into ready, and reads in as its standard
        // input until the parent closes it.
        if (::pipe(ready) != 0 || ::pipe(in) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(in[1]);
            ::dup2(in[0], 0);
            // The child never returns from serve, so the code below runs only in the parent.
            serve(ready[1], nofile);
        }
        ::close(ready[1]);
        ::close(in[0]);
        stdin_fd = in[1];
        if (::read(ready[0], &port, sizeof port) != sizeof port) {
            std::fprintf(stderr, "server did not start\n");
            std::exit(1);
        }
        ::close(ready[0]);
    }
    ~ServerProcess() {
        ::close(stdin_fd);
        int st;
        ::waitpid(pid, &st, 0);
    }

    // Reads one "Name:   1234 kB" line from /proc/<pid>/status; atol skips the spaces and stops at
    // " kB", so the value is in KiB; -1 when the field is not found.
    long status_kib(const char* field) const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        const std::size_t n = std::strlen(field);
        while (std::getline(f, line))
            if (line.compare(0, n, field) == 0 && line[n] == ':') return std::atol(line.c_str() + n + 1);
        return -1;
    }
    long rss_kib() const { return status_kib("VmRSS"); }
    long peak_kib() const { return status_kib("VmHWM"); }
    // Starts the peak over from the present size.
    void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
    // Counts the entries of /proc/<pid>/fd apart from "." and "..", one per open descriptor.
    int open_files() const {
        int n = 0;
        if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ++n;
            ::closedir(d);
        }
        return n;
    }
};

// ---- clients ------------------------------------------------------------------------------------

int connect_to(std::uint16_t port, bool nonblocking = false) {
    // SOCK_CLOEXEC keeps client sockets out of any process started later.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect reports EINPROGRESS and is kept as success; its users poll for
    // writability before sending.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const std::string STUDIO_GET = "GET /vellor-filters/index.html HTTP/1.1\r\nHost: vellor.localhost\r\n\r\n";

// One GET of the studio page on a fresh connection, as the web view's first request does; the time
// to the whole answer in ms, or a negative value when it failed or took over 5 s.
double normal_get(std::uint16_t port, std::size_t expected_body) {
    // The clock starts before connect, so the time covers connecting, sending and reading the
    // whole answer.
    const auto t0 = Clock::now();
    int fd = connect_to(port);
    if (fd < 0) return -1;
    // A receive that waits more than 5 s fails, ending the loop with the result still negative.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    double result = -1;
    if (::send(fd, STUDIO_GET.data(), STUDIO_GET.size(), MSG_NOSIGNAL) == ssize_t(STUDIO_GET.size())) {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, std::size_t(n));
            std::size_t end = buf.find("\r\n\r\n");
            // Done once the header ends and at least expected_body bytes follow it; only an answer
            // starting "HTTP/1.1 200" counts as a time, anything else stays a failure.
            if (end != std::string::npos && buf.size() >= end + 4 + expected_body) {
                if (buf.compare(0, 12, "HTTP/1.1 200") == 0) result = ms_since(t0);
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// Times of successful GETs, each paired with its start in at, plus a count of failed ones.
struct Latency {
    std::vector<double> ms;
    std::vector<Clock::time_point> at;  // when each GET began
    int failed = 0;
    // Slowest GET that began at or after t; -1 when none did, e.g. when t is the time_point
    // maximum.
    double max_from(Clock::time_point t) const {
        double m = -1;
        for (std::size_t i = 0; i < ms.size(); ++i)
            if (at[i] >= t) m = std::max(m, ms[i]);
        return m;
    }
    // Nearest-rank percentile over a sorted copy: with 20 times, p = 0.95 gives index 19, the
    // slowest, and p = 0.5 gives index 10; -1 when there are none.
    double pct(double p) const {
        if (ms.empty()) return -1;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
    }
    double max() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

// A normal client asking every 50 ms while `flooding` holds.
class Prober {
public:
    // The thread alone writes result_ until finish joins it, so finish reads it without a lock;
    // stop_ is atomic because both threads touch it.
    Prober(std::uint16_t port, std::size_t body) {
        thread_ = std::thread([this, port, body] {
            while (!stop_) {
                const auto t = Clock::now();
                // The start time t is recorded only for GETs that succeed, keeping ms and at the
                // same length.
                double ms = normal_get(port, body);
                if (ms < 0) {
                    ++result_.failed;
                } else {
                    result_.ms.push_back(ms);
                    result_.at.push_back(t);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    Latency finish() {
        stop_ = true;
        thread_.join();
        return result_;
    }

private:
    std::atomic<bool> stop_{false};
    Latency result_;
    std::thread thread_;
};

// ---- floods -------------------------------------------------------------------------------------

struct FloodResult {
    std::string what;
    long before_kib = 0, peak_kib = 0;
    Latency latency;
    double seconds = 0;
    int server_files_peak = 0;
    double max_held = -1;  // idle floods: the slowest GET once every connection was made
};

// Idle floods: when the last connection was made.
Clock::time_point flood_settled{};

// Line ends only, as one endless head, over as many connections as it takes: at least `total` bytes
// and for at least `min_seconds`, at most 64 times that many bytes.
std::string crlf_flood(std::uint16_t port, std::size_t total, double min_seconds) {
    // 1 << 19 repetitions of "\r\n", i.e. 1 MiB per send.
    const std::string chunk = [] {
        std::string s;
        for (int i = 0; i < 1 << 19; ++i) s += "\r\n";
        return s;
    }();
    std::size_t sent = 0, connections = 0;
    const auto t0 = Clock::now();
    // Keeps flooding while under total bytes or under min_seconds, but stops at 64 * total; e.g.
    // with a 64 MiB total it never passes 4 GiB.
    while ((sent < total || ms_since(t0) < min_seconds * 1000) && sent < 64 * total) {
        int fd = connect_to(port);
        // A failed connect ends the whole flood.
        if (fd < 0) break;
        ++connections;
        // A send blocked for 2 s fails, so a server that stops reading ends this connection and
        // the flood goes on with a fresh one.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        for (;;) {
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        ::close(fd);
    }
    std::ostringstream out;
    out << (sent >> 20) << " MiB of CR/LF over " << connections << " connections";
    return out.str();
}

// Pipelined GETs of the studio page on a few connections that never read an answer.
std::string pipeline_flood(std::uint16_t port, double seconds, int connections) {
    std::string batch;
    // 256 copies of the request, sent as one repeating stream per connection.
    for (int i = 0; i < 256; ++i) batch += STUDIO_GET;
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) fds.push_back(connect_to(port, true));
    std::size_t sent = 0;
    std::vector<std::size_t> offset(fds.size(), 0);
    const auto t0 = Clock::now();
    while (ms_since(t0) < seconds * 1000) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLOUT, 0});
        // Waits up to 100 ms for any socket to take more data; a timeout only rechecks the clock.
        if (::poll(p.data(), p.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(p[i].revents & POLLOUT)) continue;
            ssize_t n = ::send(fds[i], batch.data() + offset[i], batch.size() - offset[i], MSG_NOSIGNAL);
            if (n > 0) {
                sent += std::size_t(n);
                // The offset wraps modulo the batch size, so each connection resumes where its
                // last partial send stopped and its bytes stay a sequence of whole requests.
                offset[i] = (offset[i] + std::size_t(n)) % batch.size();
            }
        }
    }
    for (int fd : fds) ::close(fd);
    std::ostringstream out;
    // The request count is the bytes sent divided by one request's length, whole requests only.
    out << sent / STUDIO_GET.size() << " requests (" << (sent >> 20) << " MiB) on " << connections
        << " connections, no answer read";
    return out.str();
}

// Connections that never send anything, held open.
std::string idle_flood(std::uint16_t port, int count, double hold_seconds, const ServerProcess& server,
                       int& files_peak) {
    std::vector<int> fds;
    int failed = 0;
    const auto burst = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = connect_to(port);
        if (fd < 0) ++failed;
        else fds.push_back(fd);
        // Every 500 connections, e.g. after the 500th and 1000th, samples how many descriptors the
        // server holds.
        if (i % 500 == 499) files_peak = std::max(files_peak, server.open_files());
    }
    const double burst_ms = ms_since(burst);
    // Marks the end of the burst for run, which then takes the slowest GET begun while all
    // connections were held.
    const auto t0 = flood_settled = Clock::now();
    while (ms_since(t0) < hold_seconds * 1000) {
        files_peak = std::max(files_peak, server.open_files());
        // The server's descriptor count is sampled every 500 ms while the connections are held.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int fd : fds) ::close(fd);
    std::ostringstream out;
    out << fds.size() << " idle connections (made in " << int(burst_ms) << " ms), held " << hold_seconds << " s";
    if (failed) out << " (" << failed << " connects failed)";
    return out.str();
}

// Starts a fresh server with the given descriptor limit, warms it, measures its resident size,
// restarts the peak, then runs the flood alongside a Prober and collects memory, latency and
// descriptor figures.
FloodResult run(const std::string& name, rlim_t nofile, const std::function<std::string(const ServerProcess&, int&)>& flood) {
    ServerProcess server(nofile);
    // The studio page's decoded length, so a GET counts as complete only once that many body bytes
    // have arrived.
    const std::size_t body = lookup_asset(embedded_assets(), "/vellor-filters/index.html").value().size();
    // Warm up: the first answers allocate the workers and buffers that stay.
    for (int i = 0; i < 20; ++i) normal_get(server.port, body);
    // A short pause so the warm-up's allocations settle before the baseline is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FloodResult r;
    r.before_kib = server.rss_kib();
    server.reset_peak();
    Prober prober(server.port, body);
    const auto t0 = Clock::now();
    int files_peak = 0;
    // The time_point maximum means no GET qualifies for max_held unless an idle flood overwrites
    // flood_settled.
    flood_settled = Clock::time_point::max();
    r.what = name + ": " + flood(server, files_peak);
    r.seconds = ms_since(t0) / 1000;
    r.latency = prober.finish();
    r.peak_kib = server.peak_kib();
    r.server_files_peak = files_peak;
    r.max_held = r.latency.max_from(flood_settled);
    return r;
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute load averages.
std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    // --quick shrinks the floods: 64 MiB of CR/LF instead of 1 GiB, 3 s instead of 20, 1000 idle
    // connections instead of 5000.
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    ::signal(SIGPIPE, SIG_IGN);
    // Writing to a socket the peer has closed then returns an error instead of killing the
    // process; forked servers inherit this setting.
    if (argc > 1 && std::string(argv[1]) == "--serve") {  // a server alone, for floods by hand
        ServerProcess server;
        std::printf("serving on 127.0.0.1:%u (pid %d) until standard input closes\n", unsigned(server.port),
                    int(server.pid));
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    // Raises this process's soft descriptor limit to the hard one, so the idle floods can hold
    // thousands of sockets; servers started with nofile 0 keep it too.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    std::printf("load average before: %s; %u cores\n", loadavg().c_str(), std::thread::hardware_concurrency());
    const std::size_t crlf_bytes = quick ? (std::size_t(64) << 20) : (std::size_t(1) << 30);
    const double seconds = quick ? 3 : 20;
    const int idle = quick ? 1000 : 5000;
    std::vector<FloodResult> results;
    // The same normal client with no flood: what the machine's load alone does to its times.
    results.push_back(run("no flood", 0, [&](const ServerProcess&, int&) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
        return std::string("normal client only");
    }));
    results.push_back(run("CR/LF head", 0, [&](const ServerProcess& s, int&) {
        return crlf_flood(s.port, crlf_bytes, seconds / 2);
    }));
    results.push_back(run("pipelining", 0, [&](const ServerProcess& s, int&) {
        return pipeline_flood(s.port, seconds, 4);
    }));
    results.push_back(run("idle connections", 0, [&](const ServerProcess& s, int& files) {
        return idle_flood(s.port, idle, seconds / 2, s, files);
    }));
    results.push_back(run("idle connections, server limited to 400 descriptors", 400,
                          [&](const ServerProcess& s, int& files) {
                              return idle_flood(s.port, idle, seconds / 2, s, files);
                          }));
    // Fewer descriptors than the cap: the server runs out of them and must make room itself.
    results.push_back(run("idle connections, server limited to 64 descriptors", 64,
                          [&](const ServerProcess& s, int& files) {
                              return idle_flood(s.port, idle, seconds / 2, s, files);
                          }));
    std::printf("load average after: %s\n\n", loadavg().c_str());

    std::printf("| flood | s | server RSS before (MiB) | peak growth (MiB) | normal GETs | failed | GET p50 (ms) | GET p95 (ms) | GET max (ms) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    bool ok = true;
    for (const FloodResult& r : results) {
        const double growth = double(r.peak_kib - r.before_kib) / 1024;
        std::printf("| %s | %.1f | %.1f | %.1f | %zu | %d | %.2f | %.2f | %.2f |\n", r.what.c_str(), r.seconds,
                    double(r.before_kib) / 1024, growth, r.latency.ms.size(), r.latency.failed, r.latency.pct(0.5),
                    r.latency.pct(0.95), r.latency.max());
        // Only idle floods sample descriptors, so only they get this extra line.
        if (r.server_files_peak)
            std::printf("|   server's open files, peak: %d; slowest GET once all were connected: %.2f ms | | | | | | | | |\n",
                        r.server_files_peak, r.max_held);
        // rfind at position 0 tests for the prefix "no flood".
        if (r.what.rfind("no flood", 0) == 0) continue;
        // A flood meets the targets when the peak grew by at most 32 MiB, no normal GET failed and
        // the slowest took at most 50 ms.
        ok = ok && growth <= 32 && r.latency.failed == 0 && r.latency.max() <= 50;
    }
    std::printf("\ntargets (growth <= 32 MiB, every normal GET served within 50 ms): %s\n", ok ? "met" : "NOT met");
    return 0;
}
