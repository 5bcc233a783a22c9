/*
 * Starts the program: it registers the opener plugin, an invoke handler and the main-window setup
 * on the shell builder, builds the application context from the embedded asset map on a thread
 * with an 8 MiB stack, then builds the application from that context and runs it.
 */
#include "app.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "assets.h"
#include "config.h"
#include "platform/opener.h"
#include "platform/shell.h"
#include "platform/testhost.h"
#include "relay.h"
#include "window.h"

namespace vellor {

namespace {

// build_context gets a stack of its own: the main thread's is kept small.
constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

}  // namespace

void run_app() {
    shell::Builder builder = shell::Builder::with_defaults();
    builder.plugin(shell::opener::init());
#ifdef VELLOR_TESTHOST
    // The test build may relay to a local portal instead.
    if (auto& handler = shell::testhost::options().invoke_handler)
        builder.invoke_handler(*handler);
    else
        builder.invoke_handler(handle_invoke);
#else
    builder.invoke_handler(handle_invoke);
#endif
    builder.setup(create_main_window);

    // An optional because the context is built inside the lambda on the other thread and must be
    // assigned from there.
    std::optional<AppContext> context;
    AssetMap assets = embedded_assets();
    if (auto err = shell::run_on_thread(CONTEXT_STACK_BYTES,
                                        [&] { context.emplace(build_context(std::move(assets))); }))
        shell::fatal("unable to create thread with 8MiB stack: " + *err);

    // Reached only when the thread call reported no error, since an error goes to shell::fatal.
    auto built = builder.build(std::move(*context));
    if (auto* err = std::get_if<shell::Error>(&built))
        shell::fatal("Vellor App konnte nicht gestartet werden: " + shell::debug_string(*err));

    // The run callback ignores every event.
    std::get<shell::App>(built).run([](const shell::App&, const shell::RunEvent&) {});
}

}  // namespace vellor
