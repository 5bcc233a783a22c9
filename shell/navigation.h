#pragma once
// Which top-level navigations of window "main" go ahead; outside web addresses go to the default browser.
#include <functional>
#include <optional>
#include <string>

namespace vellor {

// Success, or an error text.
struct Outcome {
    bool ok = true;
    std::string error;

    static Outcome success() { return {}; }
    static Outcome failure(std::string text) { return {false, std::move(text)}; }
};

// A navigation target as the shell's URL parser leaves it.
struct ParsedAddress {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // lower case for http/https; absent when the address has none
    std::string text;                 // the whole address in normal form
};

// Hands an address to the system's default handler for its scheme.
using UrlOpener = std::function<Outcome(const std::string& url)>;

// The shell's own custom scheme for app pages; goes ahead like the web platform's local schemes.
inline constexpr const char* APP_SHELL_SCHEME = "appshell";

// True: the navigation goes ahead. False: it is cancelled (an outside http/https address, which has then
// been handed to `open`, whatever the opener answered).
bool allow_navigation(const ParsedAddress& target, const UrlOpener& open);

}  // namespace vellor
