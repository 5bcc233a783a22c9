#pragma once
// Page scripts compiled into the executable as text (generated from their .js files at build time).
#include <string_view>

namespace vellor {

// The desktop add-on script (shell/addon/desktop-addon.js), unchanged.
std::string_view desktop_addon_script();

namespace shell {
// The command bridge `__HOST_BRIDGE__` over the engine's channel (platform/scripts/bridge.js).
std::string_view bridge_script();
// The URL opener's link script (platform/scripts/opener-links.js).
std::string_view opener_link_script();
}  // namespace shell

}  // namespace vellor
