#pragma once
// Switches of the test build of the shell (compiled only with VELLOR_TESTHOST). The shipped program
// has none of this.
#ifdef VELLOR_TESTHOST
#include <string>

namespace vellor::shell::testhost {

struct Options {
    int remote_debugging_port = 0;  // engine remote debugging on 127.0.0.1, 0: off
    std::string open_log;           // opened addresses are appended here instead of being opened
    std::string bind_address;       // the loopback server's address; empty: 127.0.0.1
};

Options& options();

}  // namespace vellor::shell::testhost
#endif
