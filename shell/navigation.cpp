/*
 * Decides whether a top-level navigation may proceed: local schemes, addresses without a host and
 * localhost names go ahead, outside http and https addresses are cancelled and passed to the
 * opener, and any other scheme proceeds.
 */
#include "navigation.h"

#include <array>
#include <string_view>

namespace vellor {

namespace {

bool is_local_scheme(std::string_view scheme) {
    static constexpr std::array<std::string_view, 5> schemes = {"blob", "data", APP_SHELL_SCHEME, "asset",
                                                                "about"};
    for (auto s : schemes)
        if (scheme == s) return true;
    return false;
}

// Any name ending in ".localhost" passes, so the app's own host counts as local.
bool is_localhost(std::string_view host) {
    constexpr std::string_view suffix = ".localhost";
    return host == "localhost" ||
           (host.size() >= suffix.size() && host.substr(host.size() - suffix.size()) == suffix);
}

}  // namespace

bool allow_navigation(const ParsedAddress& target, const UrlOpener& open) {
    if (is_local_scheme(target.scheme)) return true;
    if (!target.host || target.host->empty()) return true;  // "file:///x" has an empty host
    if (is_localhost(*target.host)) return true;
    // An empty opener skips the hand-off, but the navigation is still cancelled.
    if (target.scheme == "http" || target.scheme == "https") {
        // The browser's answer changes nothing: the window stays on its page either way.
        if (open) (void)open(target.text);
        return false;
    }
    return true;
}

}  // namespace vellor
