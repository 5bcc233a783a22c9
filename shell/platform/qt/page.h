#pragma once
#include <QWebEnginePage>

class QWebEngineNewWindowRequest;

#include "app_impl.h"

namespace vellor::shell {

// The web view's page: offers every top-level navigation to the window's navigation handler, then to
// the plugins' hooks; opens a popup window when a page asks for one and it may have it.
class Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, WindowHost* host, App::Impl* app, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    void open_window(QWebEngineNewWindowRequest& request);

    WindowHost* host_;
    App::Impl* app_;
};

}  // namespace vellor::shell
