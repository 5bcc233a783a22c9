// The URL opener as a plugin of the shell.
#include <any>

#include "embedded_scripts.h"
#include "opener.h"

namespace vellor::shell::opener {

Plugin init(UrlOpener open) {
    Plugin p;
    p.name = PLUGIN_NAME;
    p.page_scripts.emplace_back(opener_link_script());
    // Setup stores `open` as the plugin's State, which open_url finds by PLUGIN_NAME, while
    // commands use their own captured copy.
    p.setup = [open](const App&) { return std::any(State{open}); };
    p.commands = [open](const App& app, Invocation& inv) {
        return handle_command(app.context().permissions, open, inv);
    };
    return p;
}

Outcome open_url(const App& app, const std::string& url) {
    const State* state = app.plugin_state<State>(PLUGIN_NAME);
    // Without state or with an empty operation, nothing is called.
    if (!state || !state->open) return Outcome::failure("the URL opener is not registered");
    return state->open(url);
}

}  // namespace vellor::shell::opener
