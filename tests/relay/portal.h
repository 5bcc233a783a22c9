#pragma once
// The local test portal: a Node process serving HTTPS and HTTP on 127.0.0.1 with a test root.
#include <string>

#include <nlohmann/json.hpp>

#include "relay.h"

namespace relay_test {

struct Portal {
    int https = 0;   // portal certificate (portal host, other.test, 127.0.0.1)
    int wrong = 0;   // certificate for wrong.test
    int self = 0;    // self-signed portal certificate
    int http = 0;    // plain HTTP
    int silent = 0;  // accepts TCP and never answers
    int closed = 0;  // nothing listens here
    std::string cert_dir;
};

// Starts the server on first use; it ends with the test process.
const Portal& portal();

std::string read_file(const std::string& path);

// Options that send the portal host (and other.test) to the local HTTPS server, trusting the test root.
vellor::RelayOptions local_options(int port = 0);

// The portal address of `path` (which must not begin with "/").
std::string portal_url(const std::string& path);

// The decoded body of a response.
std::string body_of(const vellor::KvResponse& r);

// {"requests":N,"connections":M} as counted by the portal and its plain HTTP server.
nlohmann::json portal_stats();

}  // namespace relay_test
