// The desktop add-on builds every relayed address from its KV constant; the host only relays
// addresses that begin with PORTAL_BASE_URL. The two must agree.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "relay.h"
#ifdef VELLOR_HAVE_EMBEDDED_SCRIPTS
#include "embedded_scripts.h"
#endif

namespace {

std::string read_addon() {
    std::ifstream in(VELLOR_ADDON_JS, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AddonPortal, KvIsThePortalBaseWithoutItsLastSlash) {
    const std::string js = read_addon();
    ASSERT_FALSE(js.empty()) << VELLOR_ADDON_JS;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(js, m, std::regex(R"(var KV = '([^']*)';)")));
    const std::string base(vellor::PORTAL_BASE_URL);
    ASSERT_EQ(base.back(), '/');
    EXPECT_EQ(m[1].str(), base.substr(0, base.size() - 1));
    // One definition only.
    const std::regex assign(R"(\bKV\s*=)");
    EXPECT_EQ(std::distance(std::sregex_iterator(js.begin(), js.end(), assign), std::sregex_iterator()), 1);
}

TEST(AddonPortal, EveryAddressBuiltFromKvAndAnApiPathPassesTheRelayCheck) {
    std::smatch m;
    const std::string js = read_addon();
    ASSERT_TRUE(std::regex_search(js, m, std::regex(R"(var KV = '([^']*)';)")));
    for (const char* path : {"/api/x?y=1", "/.netlify/functions/f", "/"}) {
        EXPECT_TRUE(vellor::relay_url_allowed(m[1].str() + path)) << path;
    }
    // Without a path (the add-on never sends that) the check refuses it.
    EXPECT_FALSE(vellor::relay_url_allowed(m[1].str()));
}

#ifdef VELLOR_HAVE_EMBEDDED_SCRIPTS
TEST(AddonPortal, TheHostCarriesTheScriptUnchanged) {
    const std::string js = read_addon();
    ASSERT_FALSE(js.empty());
    EXPECT_EQ(std::string(vellor::desktop_addon_script()), js);
}
#endif

}  // namespace
