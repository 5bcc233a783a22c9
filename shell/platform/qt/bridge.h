#pragma once
// The host end of `__HOST_BRIDGE__`: one object on the page's web channel. Its only callable is
// `invoke`; replies go back through the `reply` signal with the caller's id.
#include <QObject>
#include <QString>

#include "../shell.h"

namespace vellor::shell {

struct WindowHost;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(App app, WindowHost* host, QObject* parent);

public slots:
    void invoke(const QString& name, const QString& args, const QString& id);

signals:
    void reply(const QString& id, bool ok, const QString& payload);

private:
    App app_;
    WindowHost* host_;
};

}  // namespace vellor::shell
