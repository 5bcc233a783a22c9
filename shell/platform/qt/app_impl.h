#pragma once
// What the application handle holds in the Qt backend.
#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "../shell.h"
#include "server.h"

class QApplication;
class QWebEngineProfile;
class QWidget;
class QWebEngineView;

namespace vellor::shell {

class Bridge;
class Page;

// One window with its web view, under one label; or a popup that a page opened (no label).
struct WindowHost {
    std::string label;  // empty for a popup
    QWidget* window = nullptr;
    QWebEngineView* view = nullptr;
    Page* page = nullptr;
    Bridge* bridge = nullptr;
    NavigationHandler navigation;
    bool popup = false;           // opened by a page
    bool want_maximized = false;
    bool first_load_done = false;  // a popup: a page has loaded in it
    bool maximized_seen = false;  // the window has been maximized at least once
};

struct App::Impl {
    AppContext context;
    std::vector<Plugin> plugins;
    std::vector<std::pair<std::string, std::any>> plugin_states;
    CommandHandler handler;
    SetupStep setup;

    std::vector<std::string> argv_text;
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<QApplication> qapp;
    std::unique_ptr<LoopbackServer> server;
    QWebEngineProfile* profile = nullptr;
    QString download_dir;
    std::vector<std::unique_ptr<WindowHost>> windows;
    // Windows that pages opened: no label, no bridge, no initialisation scripts; freed when closed.
    std::vector<std::unique_ptr<WindowHost>> popups;
    bool ran = false;
};

// Handles a page command of window `host` on the main thread: permission check, then the argument
// text (`args`, JSON) into `inv.args`, then the bridge's own command, plugins, the built-in families or
// the application's handler.
void dispatch_command(const App& app, WindowHost& host, Invocation inv, const QString& args);

// A popup for a page of `opener`: a plain top-level window on the same profile under the same
// navigation handler, titled by its page. Returns its host; the window is already shown.
WindowHost* open_popup(App::Impl& app, const WindowHost& opener);

// The built-in command families (window, webview, app); false when the name is not one of them.
bool handle_builtin(const App& app, WindowHost& host, Invocation& inv);

// Runs `fn` on the main thread's event loop; callable from any thread.
void post_to_main(std::function<void()> fn);

}  // namespace vellor::shell
