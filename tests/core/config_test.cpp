/*
 * Tests build_context, which combines an asset map with the Platform icon hooks into a context
 * holding the configuration, package data, permissions, assets and an optional window icon.
 * Further checks cover the form of the application identifier, parse_semver on valid and invalid
 * text, and the naming of the webview data folder.
 */
#include <gtest/gtest.h>

#include "config.h"

namespace vellor::generated {
extern const std::span<const AssetEntry> fixture_site;
}

namespace vellor {
namespace {

// Reports an icon size of 32 but finds no icon group, so build_context runs without a default
// window icon.
sysicon::Platform no_icon() {
    sysicon::Platform p;
    p.get_system_metrics = [](int) { return 32; };
    p.find_icon_group = [](int) { return std::optional<std::span<const std::uint8_t>>{}; };
    return p;
}

TEST(BuildContext, NameVersionIdentifierAndPackage) {
    auto ctx = build_context(AssetMap(generated::fixture_site), no_icon());
    EXPECT_EQ(ctx.config.product_name, "Vellor Filters");
    EXPECT_EQ(ctx.config.version, "1.0.0");
    EXPECT_EQ(ctx.config.identifier, "studio.orvantek.vellorfilters");
    // Checks the length as well as the text, 29 characters.
    EXPECT_EQ(ctx.config.identifier.size(), 29u);
    EXPECT_EQ(ctx.package.name, "Vellor Filters");
    EXPECT_EQ(ctx.package.version, (SemVer{1, 0, 0, "", ""}));
    EXPECT_EQ(ctx.package.authors, "ORVANTEK");
    EXPECT_EQ(ctx.package.description, "Vellor App \xE2\x80\x93 ORVANTEK");
    EXPECT_EQ(ctx.package.package_name, "vellor-app");
    EXPECT_EQ(ctx.config.frontend_dist, "../dist");
    EXPECT_EQ(ctx.config.bundle_icons, (std::vector<std::string>{"icons/icon.ico", "icons/icon.png"}));
}

// Splits APP_IDENTIFIER on '.' into labels that must all be lowercase letters. The first two, read
// in reverse, form the domain, and the third must equal PRODUCT_NAME lowercased with its spaces
// removed.
TEST(BuildContext, IdentifierFormReversedDomainThenProduct) {
    std::string_view id = APP_IDENTIFIER;
    std::vector<std::string> labels;
    std::size_t start = 0;
    // Each dot found ends one label, and the text after the last dot is added once the loop
    // finishes.
    for (std::size_t dot; (dot = id.find('.', start)) != std::string_view::npos; start = dot + 1)
        labels.emplace_back(id.substr(start, dot - start));
    labels.emplace_back(id.substr(start));
    ASSERT_EQ(labels.size(), 3u);
    for (const auto& l : labels)
        for (char c : l) EXPECT_TRUE(c >= 'a' && c <= 'z') << l;
    EXPECT_EQ(labels[1] + "." + labels[0], "orvantek.studio");
    std::string product;
    for (char c : PRODUCT_NAME)
        if (c != ' ') product.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_EQ(labels[2], product);
}

TEST(BuildContext, NothingBeyondTheConfiguredValues) {
    auto ctx = build_context(AssetMap(generated::fixture_site), no_icon());
    EXPECT_TRUE(ctx.config.windows.empty());
    EXPECT_FALSE(ctx.config.csp);
    EXPECT_FALSE(ctx.config.dev_csp);
    EXPECT_FALSE(ctx.config.dev_url);
    EXPECT_TRUE(ctx.config.extra_headers.empty());
    EXPECT_FALSE(ctx.config.global_api);
    EXPECT_FALSE(ctx.config.freeze_prototype);
    EXPECT_FALSE(ctx.config.asset_protocol);
    EXPECT_FALSE(ctx.config.isolation);
    EXPECT_TRUE(ctx.config.capabilities.empty());
    EXPECT_TRUE(ctx.page_api_scripts.empty());
    EXPECT_FALSE(ctx.default_window_icon);
    // The grant list has a fixed size, so any added or dropped grant fails here.
    EXPECT_EQ(ctx.permissions.grants.size(), 94u);
    // The map moved in whole; served pages carry no policy header.
    ASSERT_TRUE(ctx.assets);
    // 16 is the fixture's key count, which shows the whole map arrived in the context.
    EXPECT_EQ(ctx.assets->size(), 16u);
    auto r = serve_asset(*ctx.assets, "/", APP_ORIGIN);
    for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Security-Policy");
}

// A valid version is three numeric parts with no leading zeros, then an optional non-empty '-'
// prerelease and an optional non-empty '+' build. Empty dot-separated identifiers are rejected,
// and a part too large for its type gives nullopt rather than a wrapped value.
TEST(SemVer, ParseTable) {
    struct Case {
        std::string_view text;
        std::optional<SemVer> want;
    } cases[] = {
        {"1.0.0", SemVer{1, 0, 0, "", ""}},
        {"0.0.0", SemVer{0, 0, 0, "", ""}},
        {"10.20.30", SemVer{10, 20, 30, "", ""}},
        {"1.2.3-alpha.1", SemVer{1, 2, 3, "alpha.1", ""}},
        {"1.2.3+build.5", SemVer{1, 2, 3, "", "build.5"}},
        {"1.2.3-rc-1+exp.sha.5114f85", SemVer{1, 2, 3, "rc-1", "exp.sha.5114f85"}},
        {"1.0", std::nullopt},
        {"1.0.0.0", std::nullopt},
        {"01.0.0", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-a..b", std::nullopt},
        {"a.b.c", std::nullopt},
        {"1.0.-1", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
}

TEST(DataFolder, LocalDataJoinedWithIdentifier) {
    // The folder name is the identifier itself, and webview_data_dir appends it to the base
    // directory it is given.
    EXPECT_EQ(webview_data_folder_name(), "studio.orvantek.vellorfilters");
    EXPECT_EQ(webview_data_dir("/home/ada/.local/share"),
              std::filesystem::path("/home/ada/.local/share/studio.orvantek.vellorfilters"));
}

}  // namespace
}  // namespace vellor
