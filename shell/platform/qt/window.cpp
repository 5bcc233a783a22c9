// Windows with their web views.
#include <QApplication>
#include <QColor>
#include <QContextMenuEvent>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cstdio>

#include "../embedded_scripts.h"
#include "app_impl.h"
#include "bridge.h"
#include "page.h"
#include "quirks.h"

namespace vellor::shell {

namespace {

// Popups open at once, over all windows. The program itself opens none; a user follows a link or two
// into a window of its own. Measured per popup: about 30 MB for a blank page, about 115 MB for a second
// studio, so four cost at most about half a gigabyte, about what the main window costs, and a page that
// opens windows in a loop is stopped there instead of taking the machine's memory.
constexpr std::size_t MAX_OPEN_POPUPS = 4;

QColor to_qcolor(Color c) { return QColor(c.r, c.g, c.b, c.a); }

// The target as the navigation handler sees it: scheme lower case, host (lower case for web
// addresses) or none, the whole address in normal form.
ParsedAddress parse_address(const QUrl& url) {
    ParsedAddress a;
    a.scheme = url.scheme().toLower().toStdString();
    if (!url.authority().isEmpty() || !url.host().isEmpty()) {
        QString host = url.host(QUrl::FullyEncoded);
        if (host.contains(':')) host = "[" + host + "]";  // IPv6, as the URL writes it
        a.host = host.toStdString();
    }
    a.text = url.toString(QUrl::FullyEncoded).toStdString();
    return a;
}

// The bridge: the engine's qwebchannel.js and our bridge script inside one function, so that
// QWebChannel does not become a global of the page.
QString bridge_source() {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString channel_js;
    if (f.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(f.readAll());
    std::string_view bridge = bridge_script();
    return "(function () {\n" + channel_js + "\n" +
           QString::fromUtf8(bridge.data(), qsizetype(bridge.size())) + "\n})();\n";
}

// The platform's name for the add-on's texts, set before the page's first script.
QString platform_source() {
    const QString name = QString::fromUtf8(PLATFORM_NAME.data(), qsizetype(PLATFORM_NAME.size()));
    return "window.__vellorPlatform = \"" + name + "\";\n";
}

QWebEngineScript document_start_script(const QString& name, const QString& source, bool main_frame_only) {
    QWebEngineScript s;
    s.setName(name);
    s.setSourceCode(source);
    s.setInjectionPoint(QWebEngineScript::DocumentCreation);
    s.setWorldId(QWebEngineScript::MainWorld);
    s.setRunsOnSubFrames(!main_frame_only);
    return s;
}

// Ctrl + wheel would zoom the page: such wheel events never reach the web view.
class ZoomWheelFilter : public QObject {
public:
    explicit ZoomWheelFilter(QWidget* view) : QObject(view), view_(view) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (!(wheel->modifiers() & Qt::ControlModifier)) return false;
        for (auto* w = qobject_cast<QWidget*>(watched); w; w = w->parentWidget())
            if (w == view_) return true;
        return false;
    }

private:
    QWidget* view_;
};

// Notes when the window has been maximized, so that the maximize of the first load only makes up
// for one the window manager dropped and never undoes a later change.
class MaximizeWatcher : public QObject {
public:
    explicit MaximizeWatcher(WindowHost* host) : QObject(host->window), host_(host) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WindowStateChange && host_->window->isMaximized()) host_->maximized_seen = true;
        return false;
    }

private:
    WindowHost* host_;
};

// Keeps the page's viewport at the web view's size: once the window has settled after a size or state
// change, the page's innerWidth/innerHeight are compared with the view, and while they differ the page is
// hidden and shown, which sends it the current size (quirks::RESEND_VIEW_SIZE_TO_PAGE).
class ViewportKeeper : public QObject {
public:
    explicit ViewportKeeper(QWebEngineView* view) : QObject(view), view_(view) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::Resize || type == QEvent::WindowStateChange || type == QEvent::Show) {
            resends_ = 0;
            timer_.start(quirks::VIEW_SIZE_SETTLE_MS);
        }
        return false;
    }

private:
    void check() {
        if (!view_->isVisible() || view_->isMinimized()) return;  // checked again when it is shown
        const QSize want = view_->size();
        QPointer<ViewportKeeper> self(this);
        // An isolated world: the page's own scripts cannot change what is read here.
        view_->page()->runJavaScript(QStringLiteral("[innerWidth, innerHeight]"), QWebEngineScript::ApplicationWorld,
                                     [self, want](const QVariant& result) {
                                         if (self) self->compare(want, result);
                                     });
    }

    void compare(QSize want, const QVariant& result) {
        if (timer_.isActive() || view_->size() != want) return;  // a newer change is being settled
        const QVariantList inner = result.toList();
        if (inner.size() != 2) return;  // no document to ask
        const double zoom = view_->page()->zoomFactor();
        const QSize page(qRound(inner[0].toDouble() * zoom), qRound(inner[1].toDouble() * zoom));
        if (page == want || resends_ >= quirks::VIEW_SIZE_MAX_RESENDS) return;
        ++resends_;
#ifdef VELLOR_TESTHOST
        std::fprintf(stderr, "vellor-testhost: page viewport %dx%d, web view %dx%d: size sent again\n", page.width(),
                     page.height(), want.width(), want.height());
#endif
        // Hiding the page clears the engine's wait for an answer to its last size update; showing it again
        // sends the current size.
        QWebEnginePage* p = view_->page();
        p->setVisible(false);
        p->setVisible(true);
        timer_.start(quirks::VIEW_SIZE_SETTLE_MS);
    }

    QWebEngineView* view_;
    QTimer timer_;
    int resends_ = 0;
};

// The engine's context menu without the entries that open developer tools or page source.
void install_context_menu(QWebEngineView* view) {
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& pos) {
        QMenu* menu = view->createStandardContextMenu();
        for (auto action : {QWebEnginePage::InspectElement, QWebEnginePage::ViewSource, QWebEnginePage::SavePage,
                            QWebEnginePage::OpenLinkInNewWindow, QWebEnginePage::OpenLinkInNewTab,
                            QWebEnginePage::OpenLinkInNewBackgroundTab})
            menu->removeAction(view->pageAction(action));
        bool any = false;
        for (QAction* a : menu->actions()) any = any || !a->isSeparator();
        if (!any) {
            delete menu;
            return;
        }
        menu->setAttribute(Qt::WA_DeleteOnClose, true);
        menu->popup(view->mapToGlobal(pos));
    });
}

}  // namespace

Page::Page(QWebEngineProfile* profile, WindowHost* host, App::Impl* app, QObject* parent)
    : QWebEnginePage(profile, parent), host_(host), app_(app) {
    // createWindow gives the engine no page, so every new window comes here, with its address.
    QObject::connect(this, &QWebEnginePage::newWindowRequested, this,
                     [this](QWebEngineNewWindowRequest& request) { open_window(request); });
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    if (!is_main_frame) return true;  // frames inside a page are not filtered
    if (!url.isValid()) return true;
    ParsedAddress target = parse_address(url);
    if (host_->navigation && !host_->navigation(target)) {
        // A popup whose first page went to the default browser would stay empty: it closes, as a
        // browser closes a popup that only handed its address on.
        if (host_->popup && !host_->first_load_done)
            QTimer::singleShot(0, host_->window, [w = host_->window] { w->close(); });
        return false;
    }
    for (const Plugin& p : app_->plugins)
        if (p.on_navigation && !p.on_navigation(target)) return false;
    return true;
}

QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

// A window a page asked for: the engine has already refused those that a script opened without the
// user's click (JavascriptCanOpenWindows is off), and for those the page's window.open returns null. A
// request left unanswered here is refused as well, but the engine has made the new window's contents
// before it asks, and a click lets its request through (the engine's only check): the page's
// window.open then returns a window object that is already closed (`closed` true), not null.
void Page::open_window(QWebEngineNewWindowRequest& request) {
    const std::string address = request.requestedUrl().toString().toStdString();
    const auto open = std::count_if(app_->popups.begin(), app_->popups.end(),
                                    [](const std::unique_ptr<WindowHost>& p) { return p->window != nullptr; });
    const bool refused = (quirks::REFUSE_JAVASCRIPT_POPUPS && quirks::is_javascript_popup(address)) ||
                         std::size_t(open) >= MAX_OPEN_POPUPS;
#ifdef VELLOR_TESTHOST
    std::fprintf(stderr, "vellor-testhost: new window for \"%s\" (%s): %s\n", address.c_str(),
                 request.isUserInitiated() ? "click" : "script", refused ? "refused" : "opened");
#endif
    if (refused) return;
    QWebEnginePage* popup = open_popup(*app_, *host_)->page;
    // Any script call makes the page's own engine contents; see the quirk.
    if (quirks::MAKE_POPUP_CONTENTS_BEFORE_ADOPTING) popup->runJavaScript(QStringLiteral("0"));
    request.openIn(popup);
}

// Popups (window.open, links with target _blank). They get none of window "main"'s page scripts and no
// web channel, so their pages have neither the add-on nor the command bridge; their navigations meet
// the opener's navigation handler, so they never show an outside site either.
WindowHost* open_popup(App::Impl& impl, const WindowHost& opener) {
    auto host = std::make_unique<WindowHost>();
    host->popup = true;
    host->navigation = opener.navigation;
    auto* page = new Page(impl.profile, host.get(), &impl, nullptr);
    auto* view = new QWebEngineView(page, nullptr);
    page->setParent(view);
    host->page = page;
    host->view = view;
    host->window = view;
    view->setObjectName(QStringLiteral("popup"));
    // Closing "main" still ends the program, whatever popups are open; a closed popup is deleted.
    view->setAttribute(Qt::WA_QuitOnClose, false);
    view->setAttribute(Qt::WA_DeleteOnClose, true);
    view->setWindowIcon(opener.window->windowIcon());
    view->resize(1024, 768);  // a page that asks for a size gets it through geometryChangeRequested
    install_context_menu(view);
    if (quirks::SWALLOW_CTRL_WHEEL) QApplication::instance()->installEventFilter(new ZoomWheelFilter(view));

    // Until the page has a title of its own the window shows its address, never the program's name.
    QObject::connect(page, &QWebEnginePage::titleChanged, view, [view](const QString& title) {
        view->setWindowTitle(title.isEmpty() ? view->page()->url().toString() : title);
    });
    QObject::connect(page, &QWebEnginePage::urlChanged, view, [view](const QUrl& url) {
        if (view->page()->title().isEmpty()) view->setWindowTitle(url.toString());
    });
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
    QObject::connect(page, &QWebEnginePage::geometryChangeRequested, view, [view](const QRect& geometry) {
        if (geometry.width() > 0 && geometry.height() > 0) view->resize(geometry.size());
    });
    WindowHost* h = host.get();
    QObject::connect(page, &QWebEnginePage::loadFinished, view, [h](bool ok) { h->first_load_done |= ok; });
    // A closed popup is deleted, also by the close of every window when the program quits. The host
    // goes once the event that deleted the window is over, never under its own callbacks.
    QObject::connect(view, &QObject::destroyed, [&impl, h] {
        h->window = nullptr, h->view = nullptr, h->page = nullptr;
        post_to_main([&impl, h] {
            std::erase_if(impl.popups, [h](const std::unique_ptr<WindowHost>& p) { return p.get() == h; });
        });
    });
    view->setWindowTitle(QStringLiteral("about:blank"));
    view->show();
    impl.popups.push_back(std::move(host));
    return h;
}

WindowBuilder::WindowBuilder(const App& app, std::string label, std::string app_url) : app_(app) {
    settings_.label = std::move(label);
    settings_.app_url = std::move(app_url);
}

WindowBuilder& WindowBuilder::title(std::string text) {
    settings_.title = std::move(text);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    settings_.width = width, settings_.height = height;
    return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
    settings_.min_size = {width, height};
    return *this;
}
WindowBuilder& WindowBuilder::maximized(bool on) {
    settings_.maximized = on;
    return *this;
}
WindowBuilder& WindowBuilder::background_color(Color color) {
    settings_.background = color;
    return *this;
}
WindowBuilder& WindowBuilder::webview_background_color(Color color) {
    settings_.webview_background = color;
    return *this;
}
WindowBuilder& WindowBuilder::initialization_script(InitScript script) {
    settings_.scripts.push_back(std::move(script));
    return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
    settings_.navigation = std::move(handler);
    return *this;
}

std::variant<Window, Error> WindowBuilder::build() {
    App::Impl& impl = app_.impl();
    if (!impl.qapp || !impl.profile) return Error{"Runtime", "the application has not been built"};
    for (const auto& w : impl.windows)
        if (w->label == settings_.label) return Error{"WindowLabelAlreadyExists", settings_.label};

    auto host = std::make_unique<WindowHost>();
    host->label = settings_.label;
    host->navigation = settings_.navigation;
    host->want_maximized = settings_.maximized;

    // The web view is the top-level window itself: one widget, so a size change reaches the engine
    // directly instead of through a layout pass.
    auto* page = new Page(impl.profile, host.get(), &impl, nullptr);
    host->page = page;
    if (settings_.webview_background) page->setBackgroundColor(to_qcolor(*settings_.webview_background));
    // The view is made with its page, so the engine's default profile is never created.
    auto* view = new QWebEngineView(page, nullptr);
    page->setParent(view);
    QWidget* window = view;
    host->window = window;
    host->view = view;
    window->setObjectName(QString::fromStdString(settings_.label));
    window->setWindowTitle(QString::fromStdString(settings_.title));
    if (settings_.background) {
        QPalette pal = window->palette();
        pal.setColor(QPalette::Window, to_qcolor(*settings_.background));
        window->setPalette(pal);
        window->setAutoFillBackground(true);
    }
    window->resize(int(settings_.width), int(settings_.height));
    if (settings_.min_size) window->setMinimumSize(int(settings_.min_size->first), int(settings_.min_size->second));
    if (const auto& icon = impl.context.default_window_icon; icon && icon->width && icon->height &&
                                                            icon->rgba.size() >= std::size_t(icon->width) * icon->height * 4) {
        QImage image(icon->rgba.data(), int(icon->width), int(icon->height), int(icon->width * 4),
                     QImage::Format_RGBA8888);
        window->setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    }

    // Document-start scripts of the main frame, in this order: the platform's name, the bridge, the
    // plugins' scripts, then the window's own initialisation scripts.
    QWebEngineScriptCollection& scripts = page->scripts();
    scripts.insert(document_start_script("vellor-platform", platform_source(), true));
    scripts.insert(document_start_script("vellor-bridge", bridge_source(), true));
    int n = 0;
    for (const Plugin& p : impl.plugins)
        for (const std::string& s : p.page_scripts)
            scripts.insert(document_start_script(QString("plugin-%1-%2").arg(QString::fromStdString(p.name)).arg(n++),
                                                 QString::fromStdString(s), true));
    n = 0;
    for (const InitScript& s : settings_.scripts)
        scripts.insert(document_start_script(QString("init-%1").arg(n++), QString::fromStdString(s.text),
                                             s.main_frame_only));

    auto* channel = new QWebChannel(page);
    host->bridge = new Bridge(app_, host.get(), page);
    channel->registerObject(QStringLiteral("vellorHost"), host->bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    install_context_menu(view);
    if (quirks::SWALLOW_CTRL_WHEEL) QApplication::instance()->installEventFilter(new ZoomWheelFilter(view));

    WindowHost* h = host.get();
    window->installEventFilter(new MaximizeWatcher(h));
    if (quirks::RESEND_VIEW_SIZE_TO_PAGE) view->installEventFilter(new ViewportKeeper(view));
    QObject::connect(page, &QWebEnginePage::loadFinished, window, [h](bool) {
        if (h->first_load_done) return;
        h->first_load_done = true;
        if (quirks::REAPPLY_MAXIMIZED_AFTER_FIRST_LOAD && h->want_maximized && !h->maximized_seen &&
            !h->window->isMaximized())
            h->window->showMaximized();
    });

    const QUrl origin(QString::fromUtf8(APP_ORIGIN.data(), qsizetype(APP_ORIGIN.size())) + "/");
    page->load(origin.resolved(QUrl(QString::fromStdString(settings_.app_url))));

    if (settings_.maximized) window->showMaximized();
    else window->show();
    view->setFocus();

    impl.windows.push_back(std::move(host));
    return Window{settings_.label};
}

}  // namespace vellor::shell
