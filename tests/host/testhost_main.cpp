// The test build of the program: the same start-up with switches that only tests use.
//   --remote-debugging-port=N      engine remote debugging on 127.0.0.1:N
//   --open-log=FILE                addresses handed to the default browser are appended to FILE instead
//   --gl-renderer=TEXT             TEXT is taken as the GL renderer instead of probing it
//   --bind=ADDRESS                 the loopback server's address (a foreign one makes start-up fail)
//   --portal-connect-to=HOST:PORT  the relay connects to HOST:PORT for the portal's host on port 443;
//                                  TLS still checks the portal's name
//   --portal-roots=FILE            the relay trusts the PEM roots in FILE instead of the compiled-in ones
//   --engine-switch=SWITCH         one more engine switch after the program's own (for benchmarks)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "app.h"
#include "relay.h"
#include "testhost.h"

namespace {

// The host name out of "https://HOST/".
std::string portal_host() {
    std::string_view url = vellor::PORTAL_BASE_URL;
    url.remove_prefix(url.find("://") + 3);
    return std::string(url.substr(0, url.find('/')));
}

[[noreturn]] void usage_error(const std::string& text) {
    std::fprintf(stderr, "vellor-filters-testhost: %s\n", text.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    auto& options = vellor::shell::testhost::options();
    vellor::RelayOptions relay;
    bool own_relay = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view prefix) -> const char* {
            return arg.substr(0, prefix.size()) == prefix ? argv[i] + prefix.size() : nullptr;
        };
        if (const char* v = value("--remote-debugging-port=")) options.remote_debugging_port = std::atoi(v);
        else if (const char* v = value("--open-log=")) options.open_log = v;
        else if (const char* v = value("--bind=")) options.bind_address = v;
        else if (const char* v = value("--gl-renderer=")) options.gl_renderer = std::string(v);
        else if (const char* v = value("--engine-switch=")) options.engine_switches.emplace_back(v);
        else if (const char* v = value("--portal-connect-to=")) {
            std::string_view target = v;
            if (target.find(':') == std::string_view::npos) usage_error("--portal-connect-to needs HOST:PORT");
            relay.connect_to.push_back(portal_host() + ":443:" + std::string(target));
            own_relay = true;
        } else if (const char* v = value("--portal-roots=")) {
            std::ifstream file(v, std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            if (!file || text.str().empty()) usage_error(std::string("cannot read ") + v);
            relay.trust_roots = text.str();
            own_relay = true;
        } else {
            usage_error(std::string("unknown switch ") + argv[i]);
        }
    }
    if (own_relay) options.invoke_handler = vellor::make_invoke_handler(std::move(relay));
    vellor::run_app();
}
