/*
 * Builds the main window: 1440 x 900, maximised and no smaller than 960 x 600. The window and the
 * web view share one dark background, the desktop add-on script is injected, and navigation is
 * decided by `allow_navigation`.
 */
#include "window.h"

#include <string>
#include <variant>

#include "navigation.h"
#include "permissions.h"
#include "platform/embedded_scripts.h"
#include "platform/opener.h"

namespace vellor {

std::optional<shell::Error> create_main_window(shell::App& app) {
    std::string title = app.package_info().name;
    // The filter lambda stores this copy by value, so it does not depend on the caller's
    // reference.
    shell::App handle = app;  // for the navigation filter, which reaches the URL opener through it

    const shell::Color background{0x1C, 0x1C, 0x1E, 255};
    auto built = shell::WindowBuilder(app, MAIN_WINDOW_LABEL, "index.html")
                     .title(std::move(title))
                     .inner_size(1440, 900)
                     .min_inner_size(960, 600)
                     .maximized(true)
                     .background_color(background)
                     .webview_background_color(background)
                     .initialization_script({std::string(desktop_addon_script()), true})
                     .on_navigation([handle](const ParsedAddress& target) {
                         // The inner lambda takes `handle` by reference; that is sound because it
                         // is used only within this call of the outer lambda.
                         return allow_navigation(target, [&handle](const std::string& url) {
                             return shell::opener::open_url(handle, url);
                         });
                     })
                     .build();
    // Only the error matters to the caller; the built window itself is not kept here.
    if (auto* err = std::get_if<shell::Error>(&built)) return *err;
    return std::nullopt;
}

}  // namespace vellor
