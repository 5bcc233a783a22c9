#pragma once
// The web-application shell as the program sees it: an application builder, windows with web views,
// the command bridge, plugins and the run loop. Plain C++; the engine behind it lives in platform/qt/
// and is the only code that includes Qt.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "invoke.h"
#include "navigation.h"

namespace vellor::shell {

// The platform the shell runs on, by the name the pages' texts give it; handed to every page of a window
// as `window.__vellorPlatform` before any other script runs.
#if defined(_WIN32)
inline constexpr std::string_view PLATFORM_NAME = "Windows";
#elif defined(__APPLE__)
inline constexpr std::string_view PLATFORM_NAME = "macOS";
#else
inline constexpr std::string_view PLATFORM_NAME = "Linux";
#endif

// An error of the shell: its kind and details, rendered for diagnostics by `debug_string`.
struct Error {
    std::string kind;
    std::string details;
};
// "Kind(\"details\")", the diagnostic form printed when start-up fails.
std::string debug_string(const Error& error);

// Writes `text` and a line end to standard error and aborts: no unwinding, no exit handlers.
[[noreturn]] void fatal(std::string_view text);

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it to end.
// Returns the operating system's error text when the thread cannot be created (`fn` did not run).
std::optional<std::string> run_on_thread(std::size_t stack_bytes, std::function<void()> fn);

class App;

// What the run loop reports to the program's run-event callback.
struct RunEvent {
    enum class Kind { Ready, WindowEvent, WebviewEvent, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::string label;  // window or web view label, for window and web-view events
    int exit_code = 0;  // for Exit
};
using RunCallback = std::function<void(const App&, const RunEvent&)>;

// A plugin: page scripts, commands and a navigation hook of its own.
struct Plugin {
    std::string name;
    // Run at document start in the main frame of every page, after the command bridge.
    std::vector<std::string> page_scripts;
    // Called once while the application is built, in registration order; its result is the plugin's
    // state, which `App::plugin_state` hands out later.
    std::function<std::any(const App&)> setup;
    // Takes one of the plugin's commands (after the permission check): true when the name is its own.
    std::function<bool(const App&, Invocation&)> commands;
    // Asked after the web view's navigation handler said yes; empty lets every navigation through.
    std::function<bool(const ParsedAddress&)> on_navigation;
};

using SetupStep = std::function<std::optional<Error>(App&)>;

// The application handle: cheap to copy; every copy refers to the one application.
class App {
public:
    struct Impl;
    explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    const AppContext& context() const;
    const PackageInfo& package_info() const;

    // The state a plugin's setup returned, or nullptr.
    template <class T>
    const T* plugin_state(std::string_view plugin) const {
        const std::any* state = find_plugin_state(plugin);
        return state ? std::any_cast<T>(state) : nullptr;
    }

    // Runs the event loop; when it ends the process exits with its code. Runs the setup step once,
    // when the loop is first ready.
    [[noreturn]] void run(RunCallback on_event) const;

    Impl& impl() const { return *impl_; }

private:
    const std::any* find_plugin_state(std::string_view plugin) const;
    std::shared_ptr<Impl> impl_;
};

class Builder {
public:
    // The shell's defaults: no plugins, a command handler that takes no command, a setup step that
    // does nothing.
    static Builder with_defaults();

    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupStep step);

    // Creates the event loop on the calling (main) thread, registers the built-in command sets,
    // starts serving the app origin and initialises the plugins in registration order. No window yet.
    std::variant<App, Error> build(AppContext context);

private:
    std::vector<Plugin> plugins_;
    CommandHandler handler_;
    SetupStep setup_;
};

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct InitScript {
    std::string text;
    bool main_frame_only = true;
};

// Decides whether a top-level navigation goes ahead.
using NavigationHandler = std::function<bool(const ParsedAddress&)>;

// A window reference; the shell owns the window itself.
struct Window {
    std::string label;
};

// A window with the web view that fills it, both under one label. Sizes in logical pixels.
class WindowBuilder {
public:
    // `app_url` is resolved against the app origin ("index.html" -> the start page).
    WindowBuilder(const App& app, std::string label, std::string app_url);

    WindowBuilder& title(std::string text);
    WindowBuilder& inner_size(double width, double height);
    WindowBuilder& min_inner_size(double width, double height);
    WindowBuilder& maximized(bool on);
    WindowBuilder& background_color(Color color);
    WindowBuilder& webview_background_color(Color color);
    WindowBuilder& initialization_script(InitScript script);
    WindowBuilder& on_navigation(NavigationHandler handler);

    // Creates the window and its web view with every setting at once and shows it.
    std::variant<Window, Error> build();

    struct Settings {
        std::string label;
        std::string app_url;
        std::string title;
        double width = 800, height = 600;
        std::optional<std::pair<double, double>> min_size;
        bool maximized = false;
        std::optional<Color> background;
        std::optional<Color> webview_background;
        std::vector<InitScript> scripts;
        NavigationHandler navigation;
    };

private:
    App app_;
    Settings settings_;
};

}  // namespace vellor::shell
