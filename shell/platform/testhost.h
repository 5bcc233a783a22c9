#pragma once
// Switches of the test build of the shell (compiled only with VELLOR_TESTHOST). The shipped program
// has none of this.
#ifdef VELLOR_TESTHOST
#include <optional>
#include <string>
#include <vector>

#include "invoke.h"

namespace vellor::shell::testhost {

struct Options {
    int remote_debugging_port = 0;  // engine remote debugging on 127.0.0.1, 0: off
    std::string open_log;           // opened addresses are appended here instead of being opened
    std::string bind_address;       // the loopback server's address; empty: 127.0.0.1
    // Taken as the GL renderer instead of probing (shows the engine switches for another machine's GL).
    std::optional<std::string> gl_renderer;
    // More engine switches after the program's own, for measuring what a switch does without a new build.
    std::vector<std::string> engine_switches;
    // Replaces the program's command handler (a relay with its own network options), so a window
    // test can reach a local portal.
    std::optional<CommandHandler> invoke_handler;
};

Options& options();

}  // namespace vellor::shell::testhost
#endif
