/*
 * Checks `allow_navigation`'s verdict for each kind of address. The app's own `.localhost` hosts
 * and non-web schemes stay in the view. An http or https address on any other host is refused and
 * handed once to the opener. A `Recorder` stands in for the opener, so each case checks both the
 * returned verdict and exactly which texts left the app.
 */
#include <gtest/gtest.h>

#include "navigation.h"

namespace vellor {
namespace {

// Opener double. Each call appends its URL to `opened`, then reports failure if `fail` is set.
// This lets a test see what was handed on and whether a failed open changes the verdict.
struct Recorder {
    std::vector<std::string> opened;
    bool fail = false;
    UrlOpener opener() {
        // The lambda captures `this`, so the `Recorder` must outlive every call of the opener it
        // returns. The loop below builds a fresh one per case so no case sees another's URLs.
        return [this](const std::string& url) {
            opened.push_back(url);
            return fail ? Outcome::failure("no default browser") : Outcome::success();
        };
    }
};

// Each row gives an already parsed address (scheme, host, full text), whether the view may follow
// it, and whether the text must reach the opener. Hosts are compared byte for byte: "LOCALHOST" is
// refused here, and loopback IP literals count as outside hosts.
TEST(AllowNavigation, Table) {
    struct Case {
        ParsedAddress address;
        bool allowed;
        bool opened;
    } cases[] = {
        {{"http", "vellor.localhost", "http://vellor.localhost/vellor-filters/index.html"}, true, false},
        {{"http", "localhost", "http://localhost:8080/any/path"}, true, false},
        {{"http", "localhost", "http://localhost/"}, true, false},  // parsed from "http://LOCALHOST/"
        {{"https", "other.localhost", "https://other.localhost/"}, true, false},
        {{"http", "a.b.localhost", "http://a.b.localhost/"}, true, false},
        {{"http", "LOCALHOST", "http://LOCALHOST/"}, false, true},  // byte-exact: only the parser lowers hosts
        {{"http", "127.0.0.1", "http://127.0.0.1:5173/"}, false, true},
        {{"http", "[::1]", "http://[::1]/"}, false, true},
        {{"https", "10.0.0.7", "https://10.0.0.7/x"}, false, true},
        {{"http", "evil-localhost", "http://evil-localhost/"}, false, true},
        {{"http", "evillocalhost", "http://evillocalhost/"}, false, true},
        {{"https", "localhost.evil.com", "https://localhost.evil.com/"}, false, true},
        {{"https", "example.com", "https://example.com/a/b?q=1&r=2#frag"}, false, true},
        {{"about", std::nullopt, "about:blank"}, true, false},
        {{"data", std::nullopt, "data:text/html,<b>x</b>"}, true, false},
        {{"blob", std::nullopt, "blob:http://vellor.localhost/1234"}, true, false},
        {{"blob", "example.com", "blob:https://example.com/1234"}, true, false},
        {{"asset", "localhost", "asset://localhost/x"}, true, false},
        {{"appshell", "example.com", "appshell://example.com/"}, true, false},
        {{"file", std::nullopt, "file:///C:/Users/x/photo.jpg"}, true, false},
        {{"file", "", "file:///tmp/x"}, true, false},
        {{"mailto", std::nullopt, "mailto:info@orvantek.studio"}, true, false},
        {{"ftp", "outside.example", "ftp://outside.example/file"}, true, false},
        {{"ws", "example.com", "ws://example.com/"}, true, false},
    };
    for (const auto& c : cases) {
        Recorder rec;
        // The address text is streamed into each failure message so a failing row can be
        // identified.
        EXPECT_EQ(allow_navigation(c.address, rec.opener()), c.allowed) << c.address.text;
        if (c.opened) {
            // An opened address must arrive exactly once and unchanged, path, query and fragment
            // included.
            EXPECT_EQ(rec.opened, std::vector<std::string>{c.address.text}) << c.address.text;
        } else {
            EXPECT_TRUE(rec.opened.empty()) << c.address.text;
        }
    }
}

// A failing opener must not turn the verdict into "allowed": the navigation stays cancelled. Two
// identical calls each open once, so nothing remembers an earlier attempt or retries after a
// failure.
TEST(AllowNavigation, FailingOpenerStillCancels) {
    Recorder rec;
    rec.fail = true;
    ParsedAddress outside{"https", "example.com", "https://example.com/?q=1#top"};
    EXPECT_FALSE(allow_navigation(outside, rec.opener()));
    EXPECT_FALSE(allow_navigation(outside, rec.opener()));
    EXPECT_EQ(rec.opened, (std::vector<std::string>{outside.text, outside.text}));  // no state, no retry
}

}  // namespace
}  // namespace vellor
