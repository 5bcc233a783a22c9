#pragma once
// The compiled-in configuration of the application, gathered once at start-up into AppContext.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets.h"
#include "permissions.h"
#include "sysicon.h"

namespace vellor {

inline constexpr std::string_view APP_HOST = "vellor.localhost";
inline constexpr std::string_view APP_ORIGIN = "http://vellor.localhost";
inline constexpr std::string_view PRODUCT_NAME = "Vellor Filters";
inline constexpr std::string_view APP_VERSION = "1.0.0";
// The maker's domain orvantek.studio reversed, then the product name without the blank.
inline constexpr std::string_view APP_IDENTIFIER = "studio.orvantek.vellorfilters";

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release identifiers after "-", empty when none
    std::string build;  // build metadata after "+", empty when none
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; nothing when the text is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The shell settings the program fixes; anything not here keeps the shell's default.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist = "../dist";
    std::optional<std::string> dev_url;              // none: pages come from the asset map
    std::vector<std::string> windows;                // windows created from the configuration: none
    std::optional<std::string> csp;                  // none
    std::optional<std::string> dev_csp;              // none
    std::vector<std::pair<std::string, std::string>> extra_headers;  // none
    bool freeze_prototype = false;
    bool asset_protocol = false;
    std::vector<std::string> asset_protocol_scope;   // empty
    bool isolation = false;
    std::vector<std::string> capabilities;           // none: the set comes from AppContext
    bool global_api = false;                         // no global API object on pages
    bool tray_icon = false;
    std::vector<std::string> bundle_icons;           // "icons/icon.ico", "icons/icon.png"
    std::string webview_install_mode;                // "download-bootstrapper" (silent)
};

struct AppContext {
    AppConfig config;
    std::unique_ptr<const AssetMap> assets;           // the map, held on the heap for the whole process
    std::optional<sysicon::Image> default_window_icon;  // RGBA rows, top to bottom
    PackageInfo package;
    PermissionSet permissions;
    std::vector<std::string> page_api_scripts;        // none
};

// Builds the context once at start-up; the icon comes from the executable's icon group 32512.
AppContext build_context(AssetMap assets);
// The same with the icon read through `platform` (tests hand in their own).
AppContext build_context(AssetMap assets, const sysicon::Platform& platform);

// Default window icon: system icon size (32 when a metric is below 1), group 32512, decoded;
// nothing on any failure.
std::optional<sysicon::Image> load_default_window_icon(const sysicon::Platform& platform);

// Name of the web view's data folder; the shell joins it to the user's local data folder.
std::string_view webview_data_folder_name();
std::filesystem::path webview_data_dir(const std::filesystem::path& local_data_dir);

}  // namespace vellor
