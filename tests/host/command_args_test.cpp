// A page command's argument text: depth checked before any value is built, then parsed.
#include <gtest/gtest.h>

#include <string>

#include "command_args.h"

using nlohmann::json;
using namespace vellor::shell;

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

const std::string kTooDeep = "the arguments are nested more than 128 levels deep";

}  // namespace

TEST(CommandArgs, DepthCountsArraysAndObjectsButNotStrings) {
    const struct {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"{}", 1},
        {R"({"url":"u","method":"GET"})", 1},
        {R"({"headers":{"a":"1"},"x":[[1]]})", 3},
        {R"({"s":"[[[[{{{{"})", 1},
        {R"({"s":"\"[[[[\\"})", 1},  // escaped quotes and backslashes end no string early
        {R"([{"a":[{"b":[]}]}])", 5},
        {"5", 0},
        {"]]]][", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text, 1000), c.depth) << c.text;
    // The count stops one past the limit.
    EXPECT_EQ(json_nesting_depth(nested(1000000), 128), 129u);
}

TEST(CommandArgs, ParsedUpToTheLimitRefusedPastIt) {
    const struct {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"url":"https://x/","method":"GET","headers":{"a":"b"}})", std::nullopt},
        {nested(128), std::nullopt},
        {"{\"x\":" + nested(127) + "}", std::nullopt},
        {nested(129), kTooDeep},
        {"{\"x\":" + nested(128) + "}", kTooDeep},
        {nested(100000), kTooDeep},
        {nested(100000, '{', '}'), kTooDeep},  // not JSON either: the depth is refused first
        {R"({"url":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
         std::nullopt},
        {"{\"url\":", "the arguments are not valid JSON"},
        {"", "the arguments are not valid JSON"},
        {"{} x", "the arguments are not valid JSON"},
    };
    for (const auto& c : cases) {
        json out = "untouched";
        auto error = parse_command_args(c.text, out);
        EXPECT_EQ(error, c.error) << c.text.substr(0, 60);
        if (c.error) EXPECT_EQ(out, "untouched");
        else EXPECT_EQ(out, json::parse(c.text));
    }
}

TEST(CommandArgs, HundredThousandLevelsInsideAnAcceptedObjectAreRefused) {
    // A page sending {"url":..., "method":..., "extra": <100 000 levels>} gets the depth error, and
    // nothing of the deep value is ever built.
    std::string text = R"({"url":"https://kv-portal.wolkenbucht.orvantek.studio/api/x","method":"GET","extra":)";
    text += nested(100000, '[', ']') + "}";
    json out;
    EXPECT_EQ(parse_command_args(text, out), kTooDeep);
    EXPECT_TRUE(out.is_null());
}
