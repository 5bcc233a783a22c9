#pragma once
// The URL opener plugin: the `open_external` command within its URL scope, the open operation that
// the navigation policy calls directly, and a page script that sends outside links of new-window
// clicks to the default browser.
#include <optional>
#include <string>

#include "navigation.h"
#include "shell.h"

namespace vellor::shell::opener {

inline constexpr const char* PLUGIN_NAME = "opener";

struct State {
    UrlOpener open;
};

// The plugin with the platform's default handler (the desktop's default browser for web addresses).
Plugin init();
// The same with another open operation (test builds record addresses instead of opening them).
Plugin init(UrlOpener open);

// The plugin's open operation, no scope applied. Fails when the plugin is not registered.
Outcome open_url(const App& app, const std::string& url);

// Handles one of the plugin's commands; `scope` is the application's permission set.
// Exposed for tests: replies through `inv.respond`.
bool handle_command(const PermissionSet& scope, const UrlOpener& open, Invocation& inv);

// The platform's default open operation (defined by the engine backend).
Outcome platform_open_url(const std::string& url);

}  // namespace vellor::shell::opener
