#pragma once
// Everything about Qt WebEngine 6.4 (Chromium 102) on Linux that the shell works around, in one place.
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

namespace vellor::shell::quirks {

// Chromium switches; they reach the engine only after "--webEngineArgs" in the argv given to
// QApplication.
inline std::vector<std::string> engine_switches(const std::string& app_host, std::uint16_t port) {
    std::vector<std::string> s;
    // The app origin is plain http on a .localhost name, served by our loopback server. A custom scheme
    // handler cannot serve "http", and an interceptor redirect would change the origin, so the name is
    // mapped to the server's port; the origin keeps no port and stays the same across runs.
    s.push_back("--host-resolver-rules=MAP " + app_host + " 127.0.0.1:" + std::to_string(port));
    // Software GL (llvmpipe, machines without a GPU driver) is on Chromium's blocklist, which turns
    // WebGL off and with it the whole studio. Can go once the engine no longer blocklists it.
    s.push_back("--ignore-gpu-blocklist");
    // Chromium refuses to start as root unless its sandbox is off. Only affects root.
    if (::geteuid() == 0) s.push_back("--no-sandbox");
    return s;
}

// Under a window manager, showMaximized() issued before the first load is sometimes lost: the window
// is maximized once more after the first page has loaded, unless the user changed it meanwhile.
inline constexpr bool REAPPLY_MAXIMIZED_AFTER_FIRST_LOAD = true;

// Ctrl + mouse wheel zooms the page by default and the engine has no switch for it: the shell swallows
// those wheel events. (Ctrl + plus/minus does not zoom in Qt WebEngine.)
inline constexpr bool SWALLOW_CTRL_WHEEL = true;

// After a quick run of size changes (a resize to the minimum followed by a maximize, restores, all the more
// under load) the engine now and then keeps the page at an earlier size: the web view and the engine's
// render widget inside it have the new size, but the page's viewport (innerWidth/innerHeight) stays
// where it was until the next size change reaches it. Once the window has been still for a moment the
// shell compares the page's viewport with the view and, while they differ, makes the render widget
// report its size again (one pixel smaller, then back). Can go once the engine passes every size change on
// to the page: drop the switch and run the window test's resize and maximize cycles under load.
inline constexpr bool RESEND_VIEW_SIZE_TO_PAGE = true;
inline constexpr int VIEW_SIZE_SETTLE_MS = 250;  // quiet time after the last size or state change
inline constexpr int VIEW_SIZE_MAX_RESENDS = 8;  // per run of changes, a re-send every settle period

}  // namespace vellor::shell::quirks
