// kv_fetch against the plain curl command line on the same local HTTPS portal, and the peak memory
// of one 64 MiB call. Prints a Markdown table.
//   relay_bench            timings and memory
//   relay_bench --peak     (internal) one 64 MiB call in this process; prints the memory figures
//   relay_bench --headers  exchanges with many caller headers: time on the relay thread
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "portal.h"
#include "relay.h"

extern char** environ;

using nlohmann::json;
using namespace vellor;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHost = "kv-portal.wolkenbucht.orvantek.studio";

// The shipped roots plus the test root, so TLS checks against the full bundle as it does in use.
RelayOptions bench_options(std::string& bundle_path) {
    RelayOptions o = relay_test::local_options();
    o.trust_roots = std::string(compiled_trust_roots()) + "\n" + o.trust_roots;
    bundle_path = "/tmp/relay_bench_roots_" + std::to_string(getpid()) + ".pem";
    std::ofstream(bundle_path) << o.trust_roots;
    return o;
}

// One kv_fetch through the command handler, waiting for its reply; returns the reply's length.
std::size_t relay_call(const CommandHandler& handler, const std::string& path) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Reply reply;
    Invocation inv{"kv_fetch", {{"url", relay_test::portal_url(path)}, {"method", "GET"}}, "http://app.localhost/",
                   [&](Reply r) {
                       std::lock_guard lk(mu);
                       reply = std::move(r);
                       done = true;
                       cv.notify_all();
                   }};
    handler(inv);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    if (!reply.ok) {
        std::fprintf(stderr, "relay call failed: %s\n", reply.payload.c_str());
        std::exit(1);
    }
    return reply.payload.size();
}

void curl_call(const std::string& bundle, int port, const std::string& path) {
    std::string connect = kHost + ":443:127.0.0.1:" + std::to_string(port);
    std::string url = relay_test::portal_url(path);
    const char* argv[] = {"curl", "-sS", "--fail", "-o", "/dev/null", "--http1.1", "--cacert", bundle.c_str(),
                          "--connect-to", connect.c_str(), url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot run curl (Debian package curl)\n");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
std::vector<double> time_runs(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
}

long max_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// One exchange with `count` caller headers: how long the relay thread is held, and how it ended.
void many_headers(int count) {
    HeaderMap headers;
    for (int i = 0; i < count; ++i) headers.emplace(std::string("x-h").append(std::to_string(i)), std::string("v").append(std::to_string(i)));
    RelayOptions opts = relay_test::local_options();
    opts.stall_seconds = 10;
    auto t0 = Clock::now();
    RelayResult r = perform_relay_request("GET", relay_test::portal_url("echo"), std::nullopt, std::move(headers), opts);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::string outcome;
    if (auto* ok = std::get_if<KvResponse>(&r)) outcome = "status " + std::to_string(ok->status);
    else outcome = std::get<RelayFailure>(r).text.substr(0, 80);
    std::printf("| %d | %.0f | %s |\n", count, ms, outcome.c_str());
}

int peak_mode() {
    std::string bundle;
    CommandHandler handler = make_invoke_handler(bench_options(bundle));
    relay_call(handler, "bytes/1024");  // TLS, roots and runtime are set up before the baseline
    long before = max_rss_kib();
    std::size_t reply = relay_call(handler, "bytes/67108864");
    long after = max_rss_kib();
    std::remove(bundle.c_str());
    std::printf("%ld %ld %zu\n", before, after, reply);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--peak") == 0) return peak_mode();
    if (argc > 1 && std::strcmp(argv[1], "--headers") == 0) {
        std::printf("| caller headers | relay thread held (ms) | outcome |\n|---|---|---|\n");
        for (int count : {1000, 3000, 20000, 200000}) many_headers(count);
        return 0;
    }

    // Peak memory first, in a process of its own (the peak never goes down).
    long before = 0, after = 0;
    std::size_t reply_len = 0;
    {
        int out[2];
        if (pipe(out) != 0) return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = '\0';
        char* args[] = {self, const_cast<char*>("--peak"), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, self, &fa, nullptr, args, environ) != 0) return 1;
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1) line += c;
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (std::sscanf(line.c_str(), "%ld %ld %zu", &before, &after, &reply_len) != 3) {
            std::fprintf(stderr, "peak run failed\n");
            return 1;
        }
    }

    std::string bundle;
    const RelayOptions opts = bench_options(bundle);
    CommandHandler handler = make_invoke_handler(opts);
    const int port = relay_test::portal().https;

    // The same small call trusting only the test root: the size of the root set should not matter now
    // that roots are parsed once per process.
    const RelayOptions test_root_only = relay_test::local_options();
    CommandHandler small_roots_handler = make_invoke_handler(test_root_only);
    const std::string test_root = relay_test::portal().cert_dir + "/ca.pem";

    struct Row {
        const char* label;
        std::string path;
        int runs;
        const CommandHandler* relay;
        const std::string* roots;
    };
    const Row rows[] = {
        {"1 KB body", "bytes/1024", 100, &handler, &bundle},
        {"16 MB body", "bytes/16777216", 10, &handler, &bundle},
        {"1 KB body, test root only", "bytes/1024", 100, &small_roots_handler, &test_root},
    };

    // The process's first call with the full bundle pays for parsing it, once.
    const double first_ms = time_runs(1, [&] { relay_call(handler, "bytes/1024"); })[0];

    std::printf("| case | runs | kv_fetch median (ms) | curl CLI median (ms) | kv_fetch / curl |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        relay_call(*row.relay, row.path);  // warm the portal's cache for this size
        curl_call(*row.roots, port, row.path);
        auto relay = median_ms(time_runs(row.runs, [&] { relay_call(*row.relay, row.path); }));
        auto curl = median_ms(time_runs(row.runs, [&] { curl_call(*row.roots, port, row.path); }));
        std::printf("| %s | %d | %.2f | %.2f | %.2f |\n", row.label, row.runs, relay, curl, relay / curl);
    }
    std::remove(bundle.c_str());
    std::printf("\nfirst call of the process, full bundle (roots parsed, libcurl and runtime started): %.2f ms\n", first_ms);

    const double body_mib = 64.0;
    const double delta_mib = double(after - before) / 1024.0;
    std::printf("\n| one 64 MiB call | MiB |\n|---|---|\n");
    std::printf("| peak RSS growth during the call | %.1f (%.2f x body) |\n", delta_mib, delta_mib / body_mib);
    std::printf("| bound: body + Base64 + JSON (3.4 x body) | %.1f |\n", 3.4 * body_mib);
    std::printf("| reply JSON length | %.1f |\n", double(reply_len) / 1048576.0);
    return delta_mib <= 3.4 * body_mib ? 0 : 2;
}
