#include "bridge.h"

#include <QPointer>
#include <QWebEnginePage>

#include "app_impl.h"
#include "page.h"

namespace vellor::shell {

Bridge::Bridge(App app, WindowHost* host, QObject* parent) : QObject(parent), app_(std::move(app)), host_(host) {}

void Bridge::invoke(const QString& name, const QString& args, const QString& id) {
    Invocation inv;
    inv.command = name.toStdString();
    // The caller is identified by the page's address at the call: the channel carries no sender.
    inv.page_url = host_->page->url().toString(QUrl::FullyEncoded).toStdString();
    QPointer<Bridge> self(this);
    inv.respond = [self, id](Reply r) {
        post_to_main([self, id, ok = r.ok, payload = QString::fromStdString(r.payload)] {
            if (self) emit self->reply(id, ok, payload);
        });
    };
    // The argument text is read after the permission check, for allowed calls only.
    dispatch_command(app_, *host_, std::move(inv), args);
}

}  // namespace vellor::shell
