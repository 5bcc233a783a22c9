/*
 * Turns the fixed product constants into the AppContext the shell starts from, and parses
 * semantic-version text. build_context fills the configuration and package fields, moves the asset
 * map onto the heap, reads the default window icon through a platform interface and attaches the
 * main window's permission set; the one-argument form passes the default platform.
 */
#include "config.h"

#include <charconv>

namespace vellor {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // Decimal digits only; no leading zero except "0" itself.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars fails on values above 2^64 - 1, and a trailing non-digit leaves end short of the
    // text's end, so both are rejected.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// An empty identifier anywhere fails, so "a..b", ".a" and "a." are rejected; after the last
// identifier start becomes size + 1 and the loop ends.
bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        if (end == start) return false;
        for (char c : s.substr(start, end - start))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Build metadata is cut off first, so a "-" inside it is not taken for the start of the
    // pre-release part: "1.0.0+b-1" leaves pre empty.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        auto n = parse_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

std::optional<sysicon::Image> load_default_window_icon(const sysicon::Platform& platform) {
    // A platform without a metrics function yields no icon at all.
    if (!platform.get_system_metrics) return std::nullopt;
    int cx = platform.get_system_metrics(sysicon::SM_CXICON);
    int cy = platform.get_system_metrics(sysicon::SM_CYICON);
    // Each axis falls back to 32 on its own, so one bad metric leaves the other size as reported.
    if (cx < 1) cx = 32;
    if (cy < 1) cy = 32;
    return sysicon::load_icon(platform, sysicon::APP_ICON_GROUP, cx, cy);
}

AppContext build_context(AssetMap assets, const sysicon::Platform& platform) {
    AppContext ctx;
    ctx.config.product_name = std::string(PRODUCT_NAME);
    ctx.config.version = std::string(APP_VERSION);
    ctx.config.identifier = std::string(APP_IDENTIFIER);
    ctx.config.bundle_icons = {"icons/icon.ico", "icons/icon.png"};
    ctx.config.webview_install_mode = "download-bootstrapper";
    ctx.assets = std::make_unique<const AssetMap>(std::move(assets));
    ctx.default_window_icon = load_default_window_icon(platform);
    ctx.package.name = std::string(PRODUCT_NAME);
    ctx.package.version = parse_semver(APP_VERSION).value();  // a fixed text that always parses
    ctx.package.authors = "ORVANTEK";
    ctx.package.description = "Vellor App \u2013 ORVANTEK";
    ctx.package.package_name = "vellor-app";
    ctx.permissions = main_window_permissions();
    return ctx;
}

AppContext build_context(AssetMap assets) { return build_context(std::move(assets), sysicon::default_platform()); }

std::string_view webview_data_folder_name() { return APP_IDENTIFIER; }

// The result is the identifier joined under the given folder, the same name
// webview_data_folder_name returns.
std::filesystem::path webview_data_dir(const std::filesystem::path& local_data_dir) {
    return local_data_dir / std::string(APP_IDENTIFIER);
}

}  // namespace vellor
