// The application: event loop, engine start, profile, run and exit.
#include <pthread.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWidget>

#include "../command_args.h"
#include "../downloads.h"
#include "../testhost.h"
#include "app_impl.h"
#include "clip.h"
#include "permissions.h"
#include "quirks.h"
#include "runtime.h"

namespace vellor::shell {

std::string debug_string(const Error& error) {
    std::string out = error.kind + "(\"";
    for (char c : error.details) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

void fatal(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

std::optional<std::string> run_on_thread(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr)) return std::string(std::strerror(err));
    int err = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto* job = new std::function<void()>(std::move(fn));
    if (!err)
        err = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                auto* f = static_cast<std::function<void()>*>(p);
                (*f)();
                delete f;
                return nullptr;
            },
            job);
    pthread_attr_destroy(&attr);
    if (err) {
        delete job;
        return std::string(std::strerror(err));
    }
    pthread_join(thread, nullptr);
    return std::nullopt;
}

namespace {

// Receives work posted from other threads. Made once on the main thread and never deleted, so a late
// reply from a worker never meets freed memory.
QObject* main_thread_target() {
    static QObject* target = new QObject();
    return target;
}

// A download keeps its suggested name, cleaned of invisible characters, or the first free
// "name (n).ext" beside it. The name is claimed by creating the file before the engine starts writing,
// so two downloads of one name never share a file. The engine writes to "<name>.download" first and
// renames it at the end, so that name must fit as well; a download that fails leaves neither behind.
// Its page hears how every download it asked for ended (the studio says so in its status line): the name
// on disk, or why not and the name it would have had.
void save_download(QWebEngineDownloadRequest* download, const QString& dir) {
    constexpr std::size_t kEngineSuffix = sizeof(".download") - 1;
    const std::string folder = QFile::encodeName(dir).toStdString();
    // The page may close while its download runs: it is only told while it is there.
    QPointer<QWebEnginePage> page = download->page();
    auto report = [page, url = download->url().toString(QUrl::FullyEncoded).toStdString()](
                      const std::string& file, const std::string& error) {
        if (page)
            page->runJavaScript(QString::fromStdString(download_report_script(url, file, error)),
                                QWebEngineScript::ApplicationWorld);
    };
    QDir().mkpath(dir);
    download->setDownloadDirectory(dir);
    auto claimed = claim_download_name(folder, QFile::encodeName(download->suggestedFileName()).toStdString(),
                                       kEngineSuffix);
    if (auto* error = std::get_if<ClaimError>(&claimed)) {
        // Nothing can be created there, so the engine could not write it either: say why, write nothing.
        std::fprintf(stderr, "Download not saved: %s\n", error->text.c_str());
        std::fflush(stderr);
        download->cancel();
        report(error->name, save_failure_text(save_failure_from_errno(error->code), folder, std::strerror(error->code)));
        return;
    }
    const QString file = QFile::decodeName(QByteArray::fromStdString(std::get<std::filesystem::path>(claimed).string()));
    const QString partial = file + ".download";
    // The engine picks another temporary name when this one is taken: such a file is not ours to remove.
    const bool partial_was_there = QFileInfo::exists(partial) || QFileInfo(partial).isSymLink();
    download->setDownloadFileName(QFileInfo(file).fileName());
    using State = QWebEngineDownloadRequest::DownloadState;
    using Reason = QWebEngineDownloadRequest::DownloadInterruptReason;
    QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download,
                     [download, file, partial, partial_was_there, folder, report](State state) {
        const std::string name = QFileInfo(file).fileName().toStdString();
        if (state == State::DownloadCompleted) return report(name, "");
        if (state != State::DownloadCancelled && state != State::DownloadInterrupted) return;
        if (QFileInfo(file).size() == 0) QFile::remove(file);
        if (!partial_was_there) QFile::remove(partial);
        SaveFailure failure = SaveFailure::Cancelled;
        std::string reason;
        if (state == State::DownloadInterrupted) {
            reason = download->interruptReasonString().toStdString();
            std::fprintf(stderr, "Download not saved: %s: %s\n", QFile::encodeName(file).constData(), reason.c_str());
            std::fflush(stderr);
            switch (download->interruptReason()) {
                case Reason::FileNoSpace: failure = SaveFailure::NoSpace; break;
                case Reason::FileAccessDenied: failure = SaveFailure::NoPermission; break;
                case Reason::FileNameTooLong: failure = SaveFailure::NameTooLong; break;
                case Reason::FileTooLarge: failure = SaveFailure::TooLarge; break;
                case Reason::UserCanceled: failure = SaveFailure::Cancelled; break;
                default: failure = SaveFailure::Failed; break;
            }
        }
        report(name, save_failure_text(failure, folder, reason));
    });
    download->accept();
}

// GL_RENDERER of Qt's GL, read on a small offscreen surface, or nothing when no context can be made.
// Qt made its global share context (AA_ShareOpenGLContexts) with QApplication; borrowing it for the
// read costs about a millisecond, a context of our own ten or more (measured in quirks.h).
std::optional<std::string> probe_gl_renderer() {
    QOffscreenSurface surface;
    surface.create();
    if (!surface.isValid()) return std::nullopt;
    QOpenGLContext own;
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    if (!context || !context->isValid()) {
        if (!own.create()) return std::nullopt;
        context = &own;
    }
    if (!context->makeCurrent(&surface)) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    std::optional<std::string> renderer;
    if (text) renderer = std::string(text);
    context->doneCurrent();
    return renderer;
}

// Every locale category resolved and LC_CTYPE in UTF-8, in this process and, through the environment, in
// the engine's (quirks.h). Changes the environment, so it runs while this is the only thread.
void use_utf8_locale() {
    quirks::LocaleEnvironment env;
    auto read = [&env](const char* var) {
        if (const char* value = std::getenv(var)) env[var] = value;
    };
    read("LC_ALL");
    read("LANG");
    for (const char* category : quirks::LOCALE_CATEGORIES) read(category);
    for (const auto& [var, value] : quirks::utf8_locale_environment(env, quirks::installed_locale_codeset)) {
        ::setenv(var.c_str(), value.c_str(), 1);
#ifdef VELLOR_TESTHOST
        std::fprintf(stderr, "vellor-testhost: locale %s=%s\n", var.c_str(), value.c_str());
#endif
    }
    std::setlocale(LC_ALL, "");
}

void reply_error(Invocation& inv, std::string text) { inv.respond(Reply{false, std::move(text)}); }

}  // namespace

void post_to_main(std::function<void()> fn) {
    QMetaObject::invokeMethod(main_thread_target(), std::move(fn), Qt::QueuedConnection);
}

const AppContext& App::context() const { return impl_->context; }
const PackageInfo& App::package_info() const { return impl_->context.package; }

const std::any* App::find_plugin_state(std::string_view plugin) const {
    for (const auto& [name, state] : impl_->plugin_states)
        if (name == plugin) return &state;
    return nullptr;
}

Builder Builder::with_defaults() {
    Builder b;
    b.handler_ = [](Invocation&) { return false; };
    b.setup_ = [](App&) -> std::optional<Error> { return std::nullopt; };
    return b;
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

std::variant<App, Error> Builder::build(AppContext context) {
    auto impl = std::make_shared<App::Impl>();
    impl->context = std::move(context);
    impl->plugins = std::move(plugins_);
    impl->handler = std::move(handler_);
    impl->setup = std::move(setup_);
    if (!impl->context.assets) return Error{"Assets", "the application has no asset map"};
    // Before Qt and the engine start; the context builder thread has ended, so no other thread reads the
    // environment meanwhile.
    use_utf8_locale();

    std::string bind_address = "127.0.0.1";
#ifdef VELLOR_TESTHOST
    if (!testhost::options().bind_address.empty()) bind_address = testhost::options().bind_address;
#endif
    auto listener = bind_listener(bind_address);
    if (auto* err = std::get_if<std::string>(&listener)) return Error{"Server", *err};
    const Listener socket = std::get<Listener>(listener);

    // The engine takes its switches from the argv given to QApplication; the program's own command
    // line is not passed on.
    impl->argv_text = {"vellor-filters", "--webEngineArgs"};
    for (auto& s : quirks::engine_switches(std::string(APP_HOST), socket.port)) impl->argv_text.push_back(s);
#ifdef VELLOR_TESTHOST
    if (int port = testhost::options().remote_debugging_port)
        impl->argv_text.push_back("--remote-debugging-port=" + std::to_string(port));
    for (const auto& s : testhost::options().engine_switches) impl->argv_text.push_back(s);
#endif
    for (auto& s : impl->argv_text) impl->argv.push_back(s.data());
    impl->argv.push_back(nullptr);
    impl->argc = int(impl->argv.size() - 1);
    // Room for the switch that depends on the GL renderer, added once QApplication exists (the array
    // must not move: QApplication keeps it).
    impl->argv.reserve(impl->argv.size() + 1);

    // The engine reports its GL set-up at info level on every start; a windowed program has no use for it.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    impl->qapp = std::make_unique<QApplication>(impl->argc, impl->argv.data());

    // The engine reads its switches from QCoreApplication::arguments() when the first profile is made,
    // which reads the argc/argv handed to QApplication at that moment: a switch appended here, before
    // any profile exists, still reaches it.
    const auto probe_start = std::chrono::steady_clock::now();
    std::optional<std::string> renderer;
#ifdef VELLOR_TESTHOST
    if (testhost::options().gl_renderer) renderer = *testhost::options().gl_renderer;
    else
#endif
        renderer = probe_gl_renderer();
    const double probe_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - probe_start).count();
    const bool software_gl = quirks::needs_ignore_gpu_blocklist(renderer);
    if (software_gl) {
        // QApplication may have taken out arguments of its own: argc says where the list ends.
        const auto end = std::size_t(impl->argc);
        if (impl->argv.size() < end + 2) impl->argv.push_back(nullptr);  // within the reserved room
        impl->argv[end] = const_cast<char*>(quirks::IGNORE_GPU_BLOCKLIST);
        impl->argv[end + 1] = nullptr;
        ++impl->argc;
    }
#ifdef VELLOR_TESTHOST
    std::fprintf(stderr, "vellor-testhost: GL renderer \"%s\", software %s, probe %.2f ms\n",
                 renderer ? renderer->c_str() : "(none)", software_gl ? "yes" : "no", probe_ms);
#else
    (void)probe_ms;
#endif
    QApplication::setApplicationName(QString::fromStdString(impl->context.config.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(impl->context.config.version));
    main_thread_target();

    const AssetMap* assets = impl->context.assets.get();
    ServerConfig server_config;
    server_config.app_host = std::string(APP_HOST);
    server_config.serve = [assets](const std::string& target) {
        return serve_asset(*assets, target, APP_ORIGIN);
    };
    server_config.spawn = [](std::function<void()> task) { runtime::spawn(std::move(task)); };
    auto server = LoopbackServer::start(socket, std::move(server_config));
    if (auto* err = std::get_if<std::string>(&server)) return Error{"Server", *err};
    impl->server = std::move(std::get<std::unique_ptr<LoopbackServer>>(server));
#ifdef VELLOR_TESTHOST
    std::fprintf(stderr, "vellor-testhost: loopback server on 127.0.0.1:%u\n", unsigned(impl->server->port()));
    std::fflush(stderr);
#endif

    // Web-view data in the user's local data folder, under the application identifier.
    const QString local_data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString data_dir =
        QString::fromStdString(webview_data_dir(std::filesystem::path(local_data.toStdString())).string());
    QDir().mkpath(data_dir);
    impl->profile = new QWebEngineProfile(QStringLiteral("main"));
    impl->profile->setPersistentStoragePath(data_dir);
    impl->profile->setCachePath(data_dir + "/cache");
    impl->profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    QWebEngineSettings* settings = impl->profile->settings();
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
    // A popup only from a user's click, as browsers' popup blockers have it.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

    // Downloads keep their suggested names, in the user's download folder.
    impl->download_dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    QObject::connect(impl->profile, &QWebEngineProfile::downloadRequested,
                     [dir = impl->download_dir](QWebEngineDownloadRequest* download) {
                         save_download(download, dir);
                     });

    App app(impl);
    for (const Plugin& p : impl->plugins)
        impl->plugin_states.emplace_back(p.name, p.setup ? p.setup(app) : std::any());
    return app;
}

void App::run(RunCallback on_event) const {
    Impl& impl = *impl_;
    if (impl.ran) fatal("the application is already running");
    impl.ran = true;
    auto callback = on_event ? on_event : [](const App&, const RunEvent&) {};
    App self = *this;

    QTimer::singleShot(0, impl.qapp.get(), [self, callback] {
        callback(self, RunEvent{RunEvent::Kind::Ready, {}, 0});
        // Windows listed in the configuration come first; this program lists none.
        if (!self.impl().context.config.windows.empty())
            fatal("windows from the configuration are not supported by this shell");
        App handle = self;
        if (auto err = self.impl().setup(handle))
            fatal("error while running the setup step: " + debug_string(*err));
    });
    QObject::connect(impl.qapp.get(), &QCoreApplication::aboutToQuit,
                     [self, callback] { callback(self, RunEvent{RunEvent::Kind::ExitRequested, {}, 0}); });

    const int code = impl.qapp->exec();

    // Tear the engine down in order (pages, profile, application) so the web view's storage is written
    // out, then end the process without running static destructors under the runtime's detached threads.
    // Popups first, out of the list: deleting a page can run queued work, among it a popup's removal.
    auto popups = std::move(impl.popups);
    for (auto& w : popups) delete w->window;  // null once closed
    popups.clear();
    for (auto& w : impl.windows) delete w->window;
    impl.windows.clear();
    delete impl.profile;
    impl.profile = nullptr;
    impl.server.reset();
    impl.qapp.reset();
    callback(self, RunEvent{RunEvent::Kind::Exit, {}, code});
    std::fflush(nullptr);
    std::_Exit(code);
}

void dispatch_command(const App& app, WindowHost& host, Invocation inv, const QString& args) {
    const App::Impl& impl = app.impl();
    CheckResult check = check_command(impl.context.permissions, inv.command, host.label, host.label, inv.page_url,
                                      APP_ORIGIN);
    if (check.verdict == Verdict::Refused) return reply_error(inv, check.refusal);
    // Only a call that may run has its arguments read.
    if (auto error = parse_command_args(args.toStdString(), inv.args)) return reply_error(inv, std::move(*error));
    switch (check.verdict) {
        case Verdict::Refused:
            return;
        case Verdict::Application:
            if (!impl.handler || !impl.handler(inv)) reply_error(inv, "command " + clipped(inv.command) + " not found");
            return;
        case Verdict::Granted:
            break;
    }
    if (inv.command == BRIDGE_FETCH_COMMAND) return reply_error(inv, "no data is waiting for this page");
    for (const Plugin& p : impl.plugins)
        if (p.commands && p.commands(app, inv)) return;
    if (handle_builtin(app, host, inv)) return;
    reply_error(inv, inv.command + " is not supported on this platform");
}

}  // namespace vellor::shell
