// Relay parts that need no network: Base64, argument taking, the address prefix, the reply text,
// command dispatch by name and the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base64.h"
#include "relay.h"
#include "runtime.h"

using nlohmann::json;
using namespace vellor;

// Each pair is checked in both directions. The cases cover padding after one and two leftover
// bytes, none after three, and a last case with a NUL and bytes from 0x80 up, built with an
// explicit length so the NUL is kept.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded) << plain;
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    // i*7 taken as a byte: 7 is odd, so any 256 consecutive values of i give every byte once; 769
    // bytes cover all values three times plus one extra byte, which leaves a single-byte last
    // group.
    for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i * 7);
    std::string enc = base64_encode(all);
    // 769 bytes make 257 groups of up to three, so the text is 1028 characters ending in two
    // padding characters, and base64_encoded_size must predict exactly that.
    EXPECT_EQ(enc.size(), base64_encoded_size(all.size()));
    EXPECT_EQ(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(base64_decode(enc), all);
}

TEST(Base64, DecoderRefusesMalformedText) {
    // Refused: a length that is not a multiple of four, too much padding, leftover bits that are
    // not zero in the last data character (h in Zh==, 9 in Zm9=), white space or a line break
    // anywhere, and padding in front.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "=Zm9"})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

// ---------------------------------------------------------------------------------------------

struct ArgCase {
    const char* name;
    const char* args;      // JSON text
    const char* error;     // expected error text; nullptr when accepted
};

// Arguments are checked in the order url, method, body, headers, and only the first failure is
// reported, so cases whose names mention two faults expect the earlier key. Keys match
// case-sensitively and a key in another case counts as missing. Null is a type error for url and
// method, and the message quotes the offending value.
TEST(KvArguments, RefusedInOrderWithTheirTexts) {
    const std::string p = "invalid args `";
    const ArgCase cases[] = {
        {"no object", "null", "invalid args `url` for command `kv_fetch`: command kv_fetch missing required key url"},
        {"array", "[]", "invalid args `url` for command `kv_fetch`: invalid type: sequence, expected a map"},
        {"string", "\"x\"", "invalid args `url` for command `kv_fetch`: invalid type: string \"x\", expected a map"},
        {"empty", "{}", "invalid args `url` for command `kv_fetch`: command kv_fetch missing required key url"},
        {"url upper case", R"({"URL":"u","method":"GET"})",
         "invalid args `url` for command `kv_fetch`: command kv_fetch missing required key url"},
        {"url number", R"({"url":5,"method":"GET"})",
         "invalid args `url` for command `kv_fetch`: invalid type: integer `5`, expected a string"},
        {"url null", R"({"url":null,"method":"GET"})",
         "invalid args `url` for command `kv_fetch`: invalid type: null, expected a string"},
        {"url bad, method missing", R"({"url":1.5})",
         "invalid args `url` for command `kv_fetch`: invalid type: floating point `1.5`, expected a string"},
        {"method missing", R"({"url":"u"})",
         "invalid args `method` for command `kv_fetch`: command kv_fetch missing required key method"},
        {"method capitalised", R"({"url":"u","Method":"GET"})",
         "invalid args `method` for command `kv_fetch`: command kv_fetch missing required key method"},
        {"method null", R"({"url":"u","method":null})",
         "invalid args `method` for command `kv_fetch`: invalid type: null, expected a string"},
        {"method bool, body bad", R"({"url":"u","method":true,"body":1})",
         "invalid args `method` for command `kv_fetch`: invalid type: boolean `true`, expected a string"},
        {"body number", R"({"url":"u","method":"GET","body":7})",
         "invalid args `body` for command `kv_fetch`: invalid type: integer `7`, expected a string"},
        {"body object", R"({"url":"u","method":"GET","body":{}})",
         "invalid args `body` for command `kv_fetch`: invalid type: map, expected a string"},
        {"body array, headers bad", R"({"url":"u","method":"GET","body":[],"headers":1})",
         "invalid args `body` for command `kv_fetch`: invalid type: sequence, expected a string"},
        {"headers string", R"({"url":"u","method":"GET","headers":"a"})",
         "invalid args `headers` for command `kv_fetch`: invalid type: string \"a\", expected a map"},
        {"headers array", R"({"url":"u","method":"GET","headers":[]})",
         "invalid args `headers` for command `kv_fetch`: invalid type: sequence, expected a map"},
        {"header value number", R"({"url":"u","method":"GET","headers":{"a":"1","b":2}})",
         "invalid args `headers` for command `kv_fetch`: invalid type: integer `2`, expected a string"},
        {"header value null", R"({"url":"u","method":"GET","headers":{"a":null}})",
         "invalid args `headers` for command `kv_fetch`: invalid type: null, expected a string"},
        {"outside prefix but bad argument", R"({"url":"http://elsewhere/","method":5})",
         "invalid args `method` for command `kv_fetch`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        KvRequest req;
        // take_kv_request returns the error text when it refuses; AcceptedForms reads the filled
        // request when it returns none.
        auto err = take_kv_request(json::parse(c.args), req);
        ASSERT_TRUE(err.has_value()) << c.name;
        EXPECT_EQ(*err, c.error) << c.name;
    }
}

TEST(KvArguments, ErrorsRepeatAtMostTwoHundredBytesOfTheCallersText) {
    const std::string ellipsis = "\xe2\x80\xa6";
    // 199 ASCII bytes, then "é" across bytes 200 and 201: the cut keeps whole characters.
    const std::string huge = std::string(199, 'a') + "\xc3\xa9" + std::string(4 << 20, 'b');
    const std::string p = "invalid args `headers` for command `kv_fetch`: invalid type: string \"";
    // Exactly 200 bytes are shown whole, and 201 are cut to 200 plus the ellipsis. In huge, a cut
    // at 200 would split the two-byte character, so only 199 bytes are kept; the 4 MiB tail shows
    // the cut also holds for very long input.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + ellipsis},
        {huge, std::string(199, 'a') + ellipsis},
    };
    for (const auto& c : cases) {
        KvRequest req;
        // A string where headers expects a map makes the error quote that string, which is the
        // text under test.
        auto err = take_kv_request(json{{"url", "u"}, {"method", "GET"}, {"headers", c.text}}, req);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, p + c.shown + "\", expected a map") << c.text.size();
    }
}

TEST(KvArguments, AcceptedForms) {
    struct Case {
        const char* args;
        std::optional<std::string> body;
        std::optional<HeaderMap> headers;
    };
    const Case cases[] = {
        {R"({"url":"u","method":"GET"})", std::nullopt, std::nullopt},
        {R"({"url":"u","method":"GET","body":null,"headers":null})", std::nullopt, std::nullopt},
        {R"({"url":"u","method":"POST","body":""})", std::string(), std::nullopt},
        {R"({"url":"u","method":"POST","body":"h\u00e9","headers":{}})", std::string("h\xc3\xa9"), HeaderMap{}},
        {R"({"url":"u","method":"GET","headers":{"X-A":"1","x-a":"2"},"extra":[1],"Body":5})", std::nullopt,
         HeaderMap{{"X-A", "1"}, {"x-a", "2"}}},
    };
    for (const auto& c : cases) {
        KvRequest req;
        auto err = take_kv_request(json::parse(c.args), req);
        ASSERT_FALSE(err.has_value()) << c.args << ": " << *err;
        EXPECT_EQ(req.url, "u");
        EXPECT_EQ(req.body, c.body) << c.args;
        EXPECT_EQ(req.headers, c.headers) << c.args;
    }
}

TEST(KvPrefix, ByteWiseComparison) {
    // A prefix one byte short of the base is refused, so the whole base, including its last byte,
    // must match.
    ASSERT_EQ(PORTAL_BASE_URL.size(), 46u);
    const std::string base(PORTAL_BASE_URL);
    const std::pair<std::string, bool> cases[] = {
        {base, true},
        {base + "api/kv?key=a", true},
        {base + "a/../../etc/x", true},
        {base.substr(0, 45), false},
        {"", false},
        {"https://KV-portal.wolkenbucht.orvantek.studio/", false},
        {"HTTPS://kv-portal.wolkenbucht.orvantek.studio/", false},
        {"http://kv-portal.wolkenbucht.orvantek.studio/", false},
        {"https://kv-portal.wolkenbucht.orvantek.studio:443/", false},
        {"https://kv-portal.wolkenbucht.orvantek.studio.example/", false},
        {"https://kv-portal.wolkenbucht.orvantek.studio@evil.example/", false},
        {" " + base, false},
    };
    // Only a byte-for-byte prefix counts. Case changes in scheme or host, another scheme, an
    // explicit port, a longer host name, user info and leading white space all fail, while
    // anything after the prefix passes, dot segments included.
    for (const auto& [url, allowed] : cases) EXPECT_EQ(relay_url_allowed(url), allowed) << url;
}

TEST(KvReply, WrittenWithoutWhiteSpaceInFieldOrder) {
    // The exact text pins the key order status, headers, body and the absence of white space.
    EXPECT_EQ(write_kv_response(KvResponse{200, {}, ""}), R"({"status":200,"headers":{},"body":""})");
    EXPECT_EQ(write_kv_response(KvResponse{404, {{"content-type", "text/plain"}}, "aGk="}),
              R"({"status":404,"headers":{"content-type":"text/plain"},"body":"aGk="})");
    // Compared after parsing, so the test does not depend on how the quote and the tab are
    // escaped.
    auto two = json::parse(write_kv_response(KvResponse{500, {{"a", "x\"y"}, {"b", "\t"}}, "AAAA"}));
    EXPECT_EQ(two, json::parse(R"({"status":500,"headers":{"a":"x\"y","b":"\t"},"body":"AAAA"})"));
}

// ---------------------------------------------------------------------------------------------

TEST(HandleInvoke, OnlyTheExactNameIsTaken) {
    // Names that differ by case, white space, a missing or extra letter, emptiness, or another
    // command must not be taken.
    for (const char* name : {"KV_FETCH", "Kv_fetch", "kv_fetch ", " kv_fetch", "kv_fetc", "kv_fetchx", "",
                             "open_external"}) {
        bool replied = false;
        Invocation inv{name, json{{"url", "x"}}, "http://app.localhost/", [&](Reply) { replied = true; }};
        EXPECT_FALSE(handle_invoke(inv)) << name;
        // Left untouched for the shell's own answer.
        EXPECT_EQ(inv.command, name);
        EXPECT_EQ(inv.args, json({{"url", "x"}}));
        // Checks that the callback was not moved out, not only that it was never called.
        ASSERT_TRUE(inv.respond);
        EXPECT_FALSE(replied);
    }
    // The name carries a ninth, NUL byte, so the comparison must use the full length and not stop
    // at the NUL.
    std::string with_nul("kv_fetch\0", 9);
    Invocation inv{with_nul, json::object(), "", [](Reply) {}};
    EXPECT_FALSE(handle_invoke(inv));
}

// Waits for one reply; the bound only keeps a broken build from hanging the test run.
struct ReplyBox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Reply> replies;

    // The callback captures this, so the box must outlive every task that may still call it; each
    // reply is appended under the lock and wakes all waiters.
    std::function<void(Reply)> sink() {
        return [this](Reply r) {
            std::lock_guard lk(mu);
            replies.push_back(std::move(r));
            cv.notify_all();
        };
    }
    // Returns a copy of the replies once n have arrived or after 60 seconds, whichever comes
    // first, so callers check the size themselves.
    std::vector<Reply> wait_for(std::size_t n) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(60), [&] { return replies.size() >= n; });
        return replies;
    }
};

TEST(HandleInvoke, RefusedCallsAreAnsweredOnce) {
    // The first two cases are well-formed but outside the prefix and get the refusal text. The
    // third has an outside URL and a bad method and gets the argument error, so arguments are
    // checked before the address.
    const std::pair<json, std::string> cases[] = {
        {json{{"url", std::string(PORTAL_BASE_URL.substr(0, 45))}, {"method", "GET"}}, "nicht erlaubt"},
        {json{{"url", "https://example.com/"}, {"method", "GET"}, {"body", nullptr}}, "nicht erlaubt"},
        {json{{"url", "https://example.com/"}, {"method", 1}},
         "invalid args `method` for command `kv_fetch`: invalid type: integer `1`, expected a string"},
        {json(nullptr), "invalid args `url` for command `kv_fetch`: command kv_fetch missing required key url"},
    };
    for (const auto& [args, text] : cases) {
        ReplyBox box;
        Invocation inv{"kv_fetch", args, "http://app.localhost/", box.sink()};
        // A refused call is still taken, and its answer comes through the respond callback with ok
        // false.
        ASSERT_TRUE(handle_invoke(inv));
        auto replies = box.wait_for(1);
        ASSERT_EQ(replies.size(), 1u) << args;
        EXPECT_FALSE(replies[0].ok);
        EXPECT_EQ(replies[0].payload, text);
    }
}

TEST(Runtime, TasksRunAndAThrowingTaskDoesNotStopTheWorkers) {
    const int n = 64;
    ReplyBox box;
    auto sink = box.sink();
    for (int i = 0; i < n; ++i) {
        // Throwing tasks alternate with reporting ones; if a throw ended a worker, later tasks
        // could stall and wait_for would come back short.
        runtime::spawn([] { throw std::runtime_error("task fails"); });
        runtime::spawn([sink, i] { sink(Reply{true, std::to_string(i)}); });
    }
    auto replies = box.wait_for(n);
    ASSERT_EQ(replies.size(), std::size_t(n));
    std::set<std::string> seen;
    for (auto& r : replies) seen.insert(r.payload);
    // n replies with n distinct payloads mean each reporting task ran exactly once.
    EXPECT_EQ(seen.size(), std::size_t(n));
}

TEST(Runtime, BlockingJobsEachGetAThread) {
    // Every job waits until all have started: this finishes only if they run side by side.
    const int n = 40;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::set<std::thread::id> threads;
    ReplyBox box;
    auto sink = box.sink();
    for (int i = 0; i < n; ++i) {
        runtime::spawn_blocking([&, sink] {
            std::unique_lock lk(mu);
            ++started;
            threads.insert(std::this_thread::get_id());
            cv.notify_all();
            // Each job waits for all n to have started; if the runtime ran fewer at once, the wait
            // would time out and the reply would carry ok false.
            bool all = cv.wait_for(lk, std::chrono::seconds(60), [&] { return started == n; });
            sink(Reply{all, ""});
        });
    }
    auto replies = box.wait_for(n);
    ASSERT_EQ(replies.size(), std::size_t(n));
    for (auto& r : replies) EXPECT_TRUE(r.ok);
    // n distinct thread ids show that each job had its own thread.
    EXPECT_EQ(threads.size(), std::size_t(n));
}

TEST(TrustRoots, CompiledFromTheSystemBundle) {
    std::string_view roots = compiled_trust_roots();
    // The bundle must start with a PEM certificate header, which is 27 characters long.
    ASSERT_EQ(roots.substr(0, 27), "-----BEGIN CERTIFICATE-----");
    std::size_t count = 0;
    for (auto pos = roots.find("-----BEGIN CERTIFICATE-----"); pos != std::string_view::npos;
         pos = roots.find("-----BEGIN CERTIFICATE-----", pos + 1))
        ++count;
    // At least 100 certificates, counted by their headers, and no private key text anywhere in the
    // bundle.
    EXPECT_GE(count, 100u);
    EXPECT_EQ(roots.find("PRIVATE KEY"), std::string_view::npos);
}
