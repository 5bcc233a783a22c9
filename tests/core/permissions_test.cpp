/*
 * Checks the main window's permission set and the command gate that reads it. The set is built
 * once and shared; `check` fills in the usual caller (the local studio page, window and webview
 * "main", the app origin) so table rows name only what differs. Tests pin the set's shape, the
 * verdicts for family, application and bridge commands, the trimming of long texts in refusals,
 * label and denial matching, the opener's URL scope, and the wildcard matcher against a reference
 * implementation. Tests that alter a set build their own instead of touching the shared one.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "config.h"
#include "permissions.h"

namespace vellor {
namespace {

// Function-local static: built on first use and then reused by every test, so no test may change
// it.
const PermissionSet& set() {
    static const PermissionSet s = main_window_permissions();
    return s;
}

constexpr std::string_view LOCAL_PAGE = "http://vellor.localhost/vellor-filters/index.html";

// The window and webview labels default to "main"; the table test below passes one label for both.
CheckResult check(std::string_view command, std::string_view page = LOCAL_PAGE, std::string_view window = "main",
                  std::string_view webview = "main") {
    return check_command(set(), command, window, webview, page, APP_ORIGIN);
}

// Pins how many commands each family grants against how many it has, so adding or dropping a
// command fails here. Worked: the granted counts 8+4+28+4+8+5+1+22+12+2 add up to 94, the number
// of grants checked below.
TEST(PermissionSet, GrantsPerFamilyAndShape) {
    std::map<std::string_view, int> granted, all;
    for (const auto& c : family_commands()) {
        ++all[c.family];
        if (c.in_default_set) ++granted[c.family];
    }
    EXPECT_EQ(granted, (std::map<std::string_view, int>{{"path", 8}, {"event", 4}, {"window", 28}, {"webview", 4},
                                                         {"app", 8}, {"image", 5}, {"resources", 1}, {"menu", 22},
                                                         {"tray", 12}, {"opener", 2}}));
    EXPECT_EQ(all, (std::map<std::string_view, int>{{"path", 8}, {"event", 4}, {"window", 79}, {"webview", 18},
                                                     {"app", 16}, {"image", 5}, {"resources", 1}, {"menu", 22},
                                                     {"tray", 12}, {"opener", 3}}));
    std::set<std::string_view> names;
    // Names must be unique across all families; `insert` returns false on a repeat.
    for (const auto& c : family_commands()) EXPECT_TRUE(names.insert(c.name).second) << c.name;

    EXPECT_EQ(set().grants.size(), 94u);
    // Every granted command carries exactly one grant: local context, window label "main" only, no
    // webview label, no scope.
    for (const auto& [name, grants] : set().grants) {
        ASSERT_EQ(grants.size(), 1u) << name;
        EXPECT_EQ(grants[0].context, ExecutionContext::Local);
        EXPECT_EQ(grants[0].window_labels, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webview_labels.empty());
        EXPECT_FALSE(grants[0].scope);
    }
    EXPECT_TRUE(set().denials.empty());
    EXPECT_TRUE(set().command_scopes.empty());
    EXPECT_FALSE(set().app_commands_have_permissions);
    // Only the opener family has a scope. Its allow list is exactly these four patterns in this
    // order, none tied to the app, and it has no deny entries.
    ASSERT_EQ(set().family_scopes.size(), 1u);
    const auto& opener = set().family_scopes.at("opener");
    std::vector<std::string> allow;
    for (const auto& e : opener.allow) {
        allow.push_back(e.url);
        EXPECT_FALSE(e.app);
    }
    EXPECT_EQ(allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(opener.deny.empty());
    // The 337 catalogue entries must also be distinct: a set built from them keeps the same size.
    EXPECT_EQ(set().catalogue.size(), 337u);
    EXPECT_EQ(std::set<std::string>(set().catalogue.begin(), set().catalogue.end()).size(), 337u);
}

// Rows read: command, calling page, window label, expected verdict. The app origin is matched
// strictly. A missing or trailing slash or a query on the page still passes. Another port, https,
// or a longer host is refused, as is plain "localhost".
TEST(CheckCommand, Table) {
    struct Case {
        std::string_view command, page, window;
        Verdict verdict;
    } cases[] = {
        // Window queries from the studio are answered.
        {"window.inner_size", LOCAL_PAGE, "main", Verdict::Granted},
        {"window.outer_position", LOCAL_PAGE, "main", Verdict::Granted},
        {"window.scale_factor", LOCAL_PAGE, "main", Verdict::Granted},
        {"window.available_monitors", LOCAL_PAGE, "main", Verdict::Granted},
        {"window.title", LOCAL_PAGE, "main", Verdict::Granted},
        {"window.internal_toggle_maximize", LOCAL_PAGE, "main", Verdict::Granted},
        {"app.name", "http://vellor.localhost/", "main", Verdict::Granted},
        {"app.version", "http://vellor.localhost", "main", Verdict::Granted},
        {"app.identifier", "http://vellor.localhost?x", "main", Verdict::Granted},
        {"open_external", LOCAL_PAGE, "main", Verdict::Granted},
        {"reveal_item_in_dir", LOCAL_PAGE, "main", Verdict::Granted},
        {"path.join", LOCAL_PAGE, "main", Verdict::Granted},
        // Anything that changes the window or the application is refused.
        {"window.close", LOCAL_PAGE, "main", Verdict::Refused},
        {"window.hide", LOCAL_PAGE, "main", Verdict::Refused},
        {"window.set_position", LOCAL_PAGE, "main", Verdict::Refused},
        {"window.set_size", LOCAL_PAGE, "main", Verdict::Refused},
        {"window.start_dragging", LOCAL_PAGE, "main", Verdict::Refused},
        {"app.exit", LOCAL_PAGE, "main", Verdict::Refused},
        {"webview.create_webview", LOCAL_PAGE, "main", Verdict::Refused},
        {"open_path", LOCAL_PAGE, "main", Verdict::Refused},
        {"window.not_a_command", LOCAL_PAGE, "main", Verdict::Refused},
        // Application commands from the app origin go unchecked to the handler.
        {"kv_fetch", LOCAL_PAGE, "main", Verdict::Application},
        {"something_else", LOCAL_PAGE, "main", Verdict::Application},
        {"kv_fetch", LOCAL_PAGE, "other", Verdict::Application},
        // Remote pages get nothing, not even kv_fetch; a "localhost" page is remote.
        {"kv_fetch", "https://example.com/", "main", Verdict::Refused},
        {"kv_fetch", "http://localhost:8080/", "main", Verdict::Refused},
        {"window.inner_size", "http://localhost/", "main", Verdict::Refused},
        {"app.name", "http://vellor.localhost.evil.com/", "main", Verdict::Refused},
        {"app.name", "http://vellor.localhost:81/", "main", Verdict::Refused},
        {"app.name", "https://vellor.localhost/", "main", Verdict::Refused},
        {"open_external", "https://example.com/", "main", Verdict::Refused},
        // Other window labels get no family command.
        {"window.inner_size", LOCAL_PAGE, "other", Verdict::Refused},
        {"app.name", LOCAL_PAGE, "Main", Verdict::Refused},
        {"open_external", LOCAL_PAGE, "main2", Verdict::Refused},
        // The bridge's own data command is never refused.
        {BRIDGE_FETCH_COMMAND, LOCAL_PAGE, "main", Verdict::Granted},
        {BRIDGE_FETCH_COMMAND, "https://example.com/", "other", Verdict::Granted},
    };
    for (const auto& c : cases) {
        // The window label is passed for the webview label too.
        auto r = check(c.command, c.page, c.window, c.window);
        EXPECT_EQ(r.verdict, c.verdict) << c.command << " from " << c.page << " in " << c.window;
        // A refusal's text must name the command; every other verdict carries an empty text.
        if (c.verdict == Verdict::Refused) {
            EXPECT_NE(r.refusal.find(std::string(c.command)), std::string::npos) << r.refusal;
        } else {
            EXPECT_EQ(r.refusal, "");
        }
    }
}

// A quoted command is cut to 200 bytes plus an ellipsis, never inside a UTF-8 letter. "window." is
// 7 bytes, so the 10 MiB name keeps 193 x's. The umlaut name's letters start at byte 105, so byte
// 200 is the second byte of the 48th letter; the cut falls at 199 bytes, after 47 whole letters.
TEST(CheckCommand, RefusalsCutLongNamesAt200Bytes) {
    const std::string big(10 << 20, 'x');
    std::string umlaut_name = "window." + std::string(98, 'u');  // 105 bytes, then two-byte letters
    while (umlaut_name.size() < 1000) umlaut_name += "\u00e4";
    const struct {
        std::string command;
        std::string page;
        std::string quoted;  // what the text repeats of the command
    } cases[] = {
        {"window." + big, std::string(LOCAL_PAGE), "window." + big.substr(0, 193) + "\u2026"},
        {big, "https://example.com/", big.substr(0, 200) + "\u2026"},
        // Byte 200 falls inside a letter: cut before it.
        {umlaut_name, std::string(LOCAL_PAGE), umlaut_name.substr(0, 199) + "\u2026"},
        // 200 bytes exactly: kept whole.
        {"window." + big.substr(0, 193), std::string(LOCAL_PAGE), "window." + big.substr(0, 193)},
    };
    for (const auto& c : cases) {
        auto r = check(c.command, c.page);
        ASSERT_EQ(r.verdict, Verdict::Refused);
        // `rfind(…, 0)` is a prefix test: the text must begin with the quoted command and the
        // fixed wording.
        EXPECT_EQ(r.refusal.rfind("Command " + c.quoted + " not allowed: ", 0), 0u) << r.refusal.substr(0, 300);
        // Even for 10 MiB of input the whole refusal stays within 300 bytes.
        EXPECT_LE(r.refusal.size(), 300u);
    }
    // The page's address is cut the same way.
    auto r = check("window.close", "https://example.com/" + big);
    ASSERT_EQ(r.verdict, Verdict::Refused);
    EXPECT_EQ(r.refusal, "Command window.close not allowed: the page https://example.com/" + big.substr(0, 180) +
                             "\u2026 is not part of the application");
}

// A grant naming only a webview label pattern matches whenever the webview label fits, whatever
// the window label: "view-*" covers "view-1" but not "other".
TEST(CheckCommand, WebviewLabelAloneCanMatchAGrant) {
    PermissionSet s;
    Grant g;
    g.webview_labels = {"view-*"};
    s.grants["window.title"].push_back(g);
    EXPECT_EQ(check_command(s, "window.title", "x", "view-1", LOCAL_PAGE, APP_ORIGIN).verdict, Verdict::Granted);
    EXPECT_EQ(check_command(s, "window.title", "x", "other", LOCAL_PAGE, APP_ORIGIN).verdict, Verdict::Refused);
}

// A denial refuses the command even though its only window label matches no caller and the main
// set grants that command to "main".
TEST(CheckCommand, DenialWinsOverGrant) {
    PermissionSet s = main_window_permissions();
    Grant d;
    d.window_labels = {"nothing-matches"};
    s.denials["window.title"].push_back(d);
    auto r = check_command(s, "window.title", "main", "main", LOCAL_PAGE, APP_ORIGIN);
    EXPECT_EQ(r.verdict, Verdict::Refused);
    EXPECT_NE(r.refusal.find("window.title"), std::string::npos);
}

TEST(OpenUrl, ScopeTable) {
    struct Case {
        std::string_view url;
        bool ok;
    } cases[] = {
        {"https://orvantek.studio/apps?x=1#y", true},
        {"http://example.com", true},
        {"http://", true},
        {"mailto:info@orvantek.studio", true},
        {"tel:+49301234567", true},
        {"mailto:", true},
        {"HTTPS://example.com", false},
        {"Mailto:x@y", false},
        {"https:/example.com", false},
        {"https:example.com", false},
        {" https://example.com", false},
        {"file:///C:/Windows/system32/calc.exe", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_open_url(set(), c.url);
        EXPECT_EQ(r.ok, c.ok) << c.url;
        if (!c.ok) {
            EXPECT_NE(r.error.find(std::string(c.url)), std::string::npos) << r.error;
        }
    }
    // Naming a program to open with is refused even for an address the scope allows.
    auto with_program = check_open_url(set(), "https://example.com", std::string("firefox"));
    EXPECT_FALSE(with_program.ok);    // A refused address of many megabytes is repeated only in part.
    // A refused 10 MiB address is quoted as its first 200 bytes followed by an ellipsis.
    const std::string big = "file:///" + std::string(10 << 20, 'x');
    auto long_url = check_open_url(set(), big);
    EXPECT_FALSE(long_url.ok);
    EXPECT_EQ(long_url.error, "Not allowed to open url " + big.substr(0, 200) + "\u2026");
}

// Reference matcher: plain dynamic programming over (pattern, text) positions.
bool reference_match(std::string_view p, std::string_view t) {
    // `m[i][j]` is 1 when the pattern from `i` matches the text from `j`. The table is filled
    // backwards from the empty-empty corner, costing pattern length times text length, which only
    // suits short inputs.
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
    m[p.size()][t.size()] = 1;
    for (std::size_t i = p.size(); i-- > 0;)
        for (std::size_t j = t.size() + 1; j-- > 0;) {
            // A star either matches nothing (step on in the pattern) or takes one text byte and
            // stays. Every other byte must equal the text byte; only '*' is special.
            if (p[i] == '*')
                m[i][j] = m[i + 1][j] || (j < t.size() && m[i][j + 1]);
            else
                m[i][j] = j < t.size() && p[i] == t[j] && m[i + 1][j + 1];
        }
    return m[0][0];
}

TEST(PatternProperty, AgreesWithReferenceOnRandomInput) {
    // The fixed seed makes runs repeatable. The alphabet mixes stars with URL punctuation and a
    // capital letter, so separators and case are exercised.
    std::mt19937 rng(7);
    const std::string alphabet = "ab*/:A";
    auto random_text = [&](std::size_t max) {
        // Lengths run from 0 to `max` inclusive, so empty patterns and texts occur.
        std::string s(rng() % (max + 1), ' ');
        for (auto& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string pattern = random_text(7), text = random_text(10);
        ASSERT_EQ(pattern_matches(pattern, text), reference_match(pattern, text)) << pattern << " vs " << text;
    }
    // Spot checks: a star crosses slashes, a lone star matches the empty text, and the empty
    // pattern matches only the empty text.
    EXPECT_TRUE(pattern_matches("https://*", "https://a/b/c"));
    EXPECT_TRUE(pattern_matches("*", ""));
    EXPECT_FALSE(pattern_matches("", "x"));
}

}  // namespace
}  // namespace vellor
