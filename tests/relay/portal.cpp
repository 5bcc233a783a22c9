/*
 * Starts a Node server script once per test process and offers helpers that aim relay requests at
 * it. Server spawns node with pipes on its standard input and output, then reads one JSON line of
 * port numbers from the output. It keeps the input pipe open, and closing that pipe at destruction
 * lets the server exit. portal() holds Server in a function-local static, so the first call starts
 * it and later calls reuse it; the other helpers all go through portal().
 */
#include "portal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base64.h"

extern char** environ;

namespace relay_test {
namespace {

struct Server {
    pid_t pid = -1;
    int to_child = -1;
    Portal ports;

    Server() {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the parent's ends; if it held in[1] open,
        // its input would never reach end of file and the destructor's waitpid would block.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = RELAY_TEST_SERVER;
        std::string certs = RELAY_TEST_CERTS;
        char* argv[] = {const_cast<char*>("node"), script.data(), certs.data(), nullptr};
        if (posix_spawnp(&pid, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("cannot start node");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        std::string line;
        // Reads byte by byte up to the first newline; an early end of output leaves a partial
        // line, which makes the parse below throw.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        auto j = nlohmann::json::parse(line);  // throws if the server did not start
        ports.https = j.at("https");
        ports.wrong = j.at("wrong");
        ports.self = j.at("self");
        ports.http = j.at("http");
        ports.silent = j.at("silent");
        ports.closed = j.at("closed");
        ports.cert_dir = certs;
    }
    ~Server() {
        close(to_child);  // the server exits when its input ends
        int status = 0;
        if (waitpid(pid, &status, 0) < 0) kill(pid, SIGKILL);
    }
};

}  // namespace

const Portal& portal() {
    static Server server;
    return server.ports;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

vellor::RelayOptions local_options(int port) {
    const Portal& p = portal();
    // Port 0 means the HTTPS port with the portal certificate.
    if (port == 0) port = p.https;
    vellor::RelayOptions o;
    o.trust_roots = read_file(p.cert_dir + "/ca.pem");
    o.connect_to = {"kv-portal.wolkenbucht.orvantek.studio:443:127.0.0.1:" + std::to_string(port),
                    "other.test:443:127.0.0.1:" + std::to_string(p.https)};
    return o;
}

std::string portal_url(const std::string& path) {
    return std::string(vellor::PORTAL_BASE_URL) + path;
}

std::string body_of(const vellor::KvResponse& r) {
    auto bytes = vellor::base64_decode(r.body);
    if (!bytes) throw std::runtime_error("response body is not Base64");
    return *bytes;
}

nlohmann::json portal_stats() {
    auto r = vellor::perform_relay_request("GET", portal_url("__stats"), std::nullopt, std::nullopt, local_options());
    auto* ok = std::get_if<vellor::KvResponse>(&r);
    if (!ok) throw std::runtime_error("stats: " + std::get<vellor::RelayFailure>(r).text);
    return nlohmann::json::parse(body_of(*ok));
}

}  // namespace relay_test
