// The desktop's default handler for addresses.
#include <QDesktopServices>
#include <QUrl>

#include "../opener.h"
#include "../testhost.h"

#ifdef VELLOR_TESTHOST
#include <fstream>
#endif

namespace vellor::shell::opener {

Outcome platform_open_url(const std::string& url) {
#ifdef VELLOR_TESTHOST
    // The test build records the address instead of starting a browser.
    if (!testhost::options().open_log.empty()) {
        std::ofstream log(testhost::options().open_log, std::ios::app);
        log << url << '\n';
        return log ? Outcome::success() : Outcome::failure("cannot write the open log");
    }
#endif
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid()) return Outcome::failure("invalid url " + url);
    if (!QDesktopServices::openUrl(target)) return Outcome::failure("no program could open " + url);
    return Outcome::success();
}

Plugin init() { return init(platform_open_url); }

}  // namespace vellor::shell::opener
