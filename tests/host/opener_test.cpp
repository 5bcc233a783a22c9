// The URL opener's command against the application's permission set, with a recording opener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opener.h"
#include "permissions.h"

using namespace vellor;

namespace {

// handled is the return of handle_command; ok and payload are copied from the reply it sent.
struct Outcome2 {
    bool handled = false;
    bool ok = false;
    std::string payload;
};

// Runs one command against the main window's permission set, which is built once and shared by
// every call. URLs the fake opener accepts are appended to opened; opener_fails makes it fail
// instead.
Outcome2 call(const std::string& command, nlohmann::json args, std::vector<std::string>& opened,
              bool opener_fails = false) {
    static const PermissionSet set = main_window_permissions();
    Outcome2 out;
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    // Captures out by reference, so the reply must arrive before call returns.
    inv.respond = [&](Reply r) { out.ok = r.ok, out.payload = r.payload; };
    UrlOpener open = [&](const std::string& url) {
        if (opener_fails) return Outcome::failure("no browser");
        opened.push_back(url);
        return Outcome::success();
    };
    out.handled = shell::opener::handle_command(set, open, inv);
    return out;
}

}  // namespace

// Only lowercase http, https, mailto and tel pass; an uppercase scheme, a bare "https:" and the
// empty string are refused. A refusal opens nothing and names the URL in its payload, while
// success answers with "null".
TEST(OpenerCommand, ScopeTable) {
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://example.com/a?b=1#c", true}, {"http://example.com", true},  {"mailto:a@example.com", true},
        {"tel:+491234", true},                 {"file:///etc/passwd", false}, {"HTTPS://example.com", false},
        {"javascript:alert(1)", false},        {"ftp://example.com/", false}, {"", false},
        {"https:", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> opened;
        Outcome2 r = call("open_external", {{"url", c.url}}, opened);
        EXPECT_TRUE(r.handled);
        EXPECT_EQ(r.ok, c.opens) << c.url << " " << r.payload;
        if (c.opens) {
            EXPECT_EQ(r.payload, "null");
            EXPECT_EQ(opened, std::vector<std::string>{c.url});
        } else {
            EXPECT_TRUE(opened.empty()) << c.url;
            EXPECT_NE(r.payload.find(c.url), std::string::npos) << r.payload;
        }
    }
}

TEST(OpenerCommand, ArgumentsAndFailures) {
    std::vector<std::string> opened;
    // A missing url, a non-string url and an extra argument each fail. An opener failure passes
    // its own message through as the payload.
    EXPECT_FALSE(call("open_external", nlohmann::json::object(), opened).ok);
    EXPECT_FALSE(call("open_external", {{"url", 5}}, opened).ok);
    EXPECT_FALSE(call("open_external", {{"url", "https://a.example"}, {"with", "firefox"}}, opened).ok);
    Outcome2 fails = call("open_external", {{"url", "https://a.example"}}, opened, true);
    EXPECT_FALSE(fails.ok);
    EXPECT_EQ(fails.payload, "no browser");
    EXPECT_TRUE(opened.empty());
    // A command outside the opener's set is reported as not handled.
    EXPECT_FALSE(call("kv_fetch", nullptr, opened).handled);
}
