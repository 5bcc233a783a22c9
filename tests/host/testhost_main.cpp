// The test build of the program: the same start-up with switches that only tests use.
//   --remote-debugging-port=N  engine remote debugging on 127.0.0.1:N
//   --open-log=FILE            addresses handed to the default browser are appended to FILE instead
//   --bind=ADDRESS             the loopback server's address (a foreign one makes start-up fail)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app.h"
#include "testhost.h"

int main(int argc, char** argv) {
    auto& options = vellor::shell::testhost::options();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view prefix) -> const char* {
            return arg.substr(0, prefix.size()) == prefix ? argv[i] + prefix.size() : nullptr;
        };
        if (const char* v = value("--remote-debugging-port=")) options.remote_debugging_port = std::atoi(v);
        else if (const char* v = value("--open-log=")) options.open_log = v;
        else if (const char* v = value("--bind=")) options.bind_address = v;
        else {
            std::fprintf(stderr, "vellor-filters-testhost: unknown switch %s\n", argv[i]);
            return 2;
        }
    }
    vellor::run_app();
}
