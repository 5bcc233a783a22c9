// The shell's built-in command families that this platform answers: application queries, read-only
// window and web-view queries, and the maximize toggle. Other granted family commands get the
// dispatcher's "not supported" text.
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStyleHints>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include "app_impl.h"
#include "clip.h"

namespace vellor::shell {

namespace {

using nlohmann::json;

// Converts a logical Qt size to physical pixels by multiplying by `scale` and rounding each side:
// 800x600 at scale 1.5 gives 1200x900.
json size_json(QSize s, qreal scale) {
    return {{"width", qRound(s.width() * scale)}, {"height", qRound(s.height() * scale)}};
}
// Same scaling as size_json, for a point: (10, 21) at scale 1.5 gives x 15, y 32 (31.5 rounds up).
json point_json(QPoint p, qreal scale) { return {{"x", qRound(p.x() * scale)}, {"y", qRound(p.y() * scale)}}; }

// A null screen becomes JSON null, which is what window.monitor_from_point answers when no screen
// holds the point. Geometry and work area are scaled by that screen's own pixel ratio, not the
// calling window's.
json monitor_json(const QScreen* screen) {
    if (!screen) return nullptr;
    const qreal scale = screen->devicePixelRatio();
    const QRect geo = screen->geometry();
    const QRect work = screen->availableGeometry();
    return {{"name", screen->name().toStdString()},
            {"size", size_json(geo.size(), scale)},
            {"position", point_json(geo.topLeft(), scale)},
            {"workArea", {{"position", point_json(work.topLeft(), scale)}, {"size", size_json(work.size(), scale)}}},
            {"scaleFactor", scale}};
}

// The engine name followed by the Qt version the program runs against, as reported at runtime by
// qVersion().
std::string shell_version() { return std::string("qt-webengine ") + qVersion(); }

// The window a window command names by its `label` argument, or the caller's own.
WindowHost* target_window(const App& app, WindowHost& caller, const json& args, std::string& error) {
    // Missing, non-object or null-label arguments all select the calling window; only a string
    // label is looked up.
    if (!args.is_object() || !args.contains("label") || args["label"].is_null()) return &caller;
    if (!args["label"].is_string()) {
        error = "invalid args `label`: expected a string";
        return nullptr;
    }
    std::string label = args["label"].get<std::string>();
    // Only labelled windows are searched, so a popup can never be named here.
    for (auto& w : app.impl().windows)
        if (w->label == label) return w.get();
    error = "window not found: " + clipped(label);
    return nullptr;
}

// Returns nothing for any name it does not know, which makes handle_builtin return false without
// responding.
std::optional<json> app_query(const App& app, std::string_view name) {
    const AppContext& ctx = app.context();
    if (name == "app.name") return json(ctx.package.name);
    if (name == "app.version") {
        const SemVer& v = ctx.package.version;
        // Builds the SemVer text: major 1, minor 2, patch 3 with pre "rc.1" and build "7" gives
        // "1.2.3-rc.1+7".
        std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
        if (!v.pre.empty()) text += "-" + v.pre;
        if (!v.build.empty()) text += "+" + v.build;
        return json(text);
    }
    if (name == "app.identifier") return json(ctx.config.identifier);
    if (name == "app.shell_version") return json(shell_version());
    if (name == "app.bundle_type") return json(nullptr);  // not installed from a bundle
    if (name == "app.supports_multiple_windows") return json(true);
    return std::nullopt;
}

// Expects `w.window` to be set; sizes and positions are reported in physical pixels using the
// window's own pixel ratio.
std::optional<json> window_query(const WindowHost& w, std::string_view name) {
    QWidget* win = w.window;
    const qreal scale = win->devicePixelRatioF();
    const QWindow* handle = win->windowHandle();
    const Qt::WindowFlags flags = win->windowFlags();
    if (name == "window.title") return json(win->windowTitle().toStdString());
    if (name == "window.scale_factor") return json(scale);
    if (name == "window.inner_size") return size_json(win->size(), scale);
    if (name == "window.outer_size") return size_json(win->frameGeometry().size(), scale);
    if (name == "window.inner_position") return point_json(win->mapToGlobal(QPoint(0, 0)), scale);
    if (name == "window.outer_position") return point_json(win->frameGeometry().topLeft(), scale);
    if (name == "window.is_maximized") return json(win->isMaximized());
    if (name == "window.is_minimized") return json(win->isMinimized());
    if (name == "window.is_fullscreen") return json(win->isFullScreen());
    if (name == "window.is_focused") return json(win->isActiveWindow());
    if (name == "window.is_visible") return json(win->isVisible());
    if (name == "window.is_enabled") return json(win->isEnabled());
    if (name == "window.is_decorated") return json(!(flags & Qt::FramelessWindowHint));
    // Resizable means the minimum and maximum sizes differ; maximizable means the maximum is still
    // Qt's unbounded default.
    if (name == "window.is_resizable") return json(win->minimumSize() != win->maximumSize());
    if (name == "window.is_maximizable") return json(win->maximumSize() == QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    if (name == "window.is_minimizable") return json(true);
    if (name == "window.is_closable") return json(true);
    if (name == "window.is_always_on_top") return json(bool(flags & Qt::WindowStaysOnTopHint));
    if (name == "window.theme") {
        const QColor bg = QApplication::palette().color(QPalette::Window);
        // The theme is inferred from the application palette's window colour, not asked of the
        // desktop: lightness below 128 counts as dark.
        return json(bg.lightness() < 128 ? "dark" : "light");
    }
    // Prefers the native window's screen and falls back to the widget's screen when no native
    // handle exists yet.
    if (name == "window.current_monitor") return monitor_json(handle ? handle->screen() : win->screen());
    if (name == "window.primary_monitor") return monitor_json(QGuiApplication::primaryScreen());
    if (name == "window.available_monitors") {
        json list = json::array();
        for (const QScreen* s : QGuiApplication::screens()) list.push_back(monitor_json(s));
        return list;
    }
    if (name == "window.cursor_position") return point_json(QCursor::pos(), scale);
    return std::nullopt;
}

}  // namespace

// Returns true once it has responded, with either success or failure; false means it sent nothing
// and the caller must handle the command. Each `return ok(x), true` responds first and then
// returns true.
bool handle_builtin(const App& app, WindowHost& caller, Invocation& inv) {
    const std::string& name = inv.command;
    auto ok = [&](const json& value) { inv.respond(Reply{true, value.dump()}); };
    auto fail = [&](std::string text) { inv.respond(Reply{false, std::move(text)}); };

    // Any name with the "app." prefix is decided here; an unknown one is passed back rather than
    // treated as a window command.
    if (name.rfind("app.", 0) == 0) {
        if (auto value = app_query(app, name)) return ok(*value), true;
        return false;
    }
    if (name == "window.get_all_windows") {
        json labels = json::array();
        // Lists labelled windows only; popups are kept apart in `popups` and never appear.
        for (auto& w : app.impl().windows) labels.push_back(w->label);
        return ok(labels), true;
    }
    if (name == "webview.get_all_webviews") {
        json list = json::array();
        // Each window has exactly one web view, so both labels are the window's label.
        for (auto& w : app.impl().windows) list.push_back({{"label", w->label}, {"windowLabel", w->label}});
        return ok(list), true;
    }
    if (name == "window.monitor_from_point") {
        const json& a = inv.args;
        // Both coordinates must be JSON numbers; they are rounded to whole pixels and used as
        // given, without the scaling applied to outputs.
        if (!a.is_object() || !a.contains("x") || !a.contains("y") || !a["x"].is_number() || !a["y"].is_number())
            return fail("invalid args for command window.monitor_from_point: expected numbers x and y"), true;
        const QPoint p(qRound(a["x"].get<double>()), qRound(a["y"].get<double>()));
        return ok(monitor_json(QGuiApplication::screenAt(p))), true;
    }
    // The target window is resolved before the name is matched, so a bad or unknown label fails
    // even for a name that is not supported.
    if (name.rfind("window.", 0) == 0 || name.rfind("webview.", 0) == 0) {
        std::string error;
        WindowHost* w = target_window(app, caller, inv.args, error);
        if (!w) return fail(error), true;
        if (name == "window.internal_toggle_maximize") {
            if (w->window->isMaximized()) w->window->showNormal();
            else w->window->showMaximized();
            return ok(nullptr), true;
        }
        // The view's position is relative to its own window, not the screen, scaled by the
        // window's pixel ratio.
        if (name == "webview.webview_position") return ok(point_json(w->view->mapTo(w->window, QPoint(0, 0)), w->window->devicePixelRatioF())), true;
        if (name == "webview.webview_size") return ok(size_json(w->view->size(), w->window->devicePixelRatioF())), true;
        // A window or webview name that no branch matches falls through to false.
        if (auto value = window_query(*w, name)) return ok(*value), true;
    }
    return false;
}

}  // namespace vellor::shell
