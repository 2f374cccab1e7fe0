// The process entry: the shell's builder with its registrations in their
// fixed order, the compiled-in context, the build, and the start-failure
// report when the build fails.
#include "lib/run.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "crash_handler/crash_handler.h"
#include "lib/setup.h"
#include "lib/single_instance.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/plugins.h"
#include "shell/window.h"
#include "state/runtime.h"

namespace velmora::lib {

namespace {

// Put in front of the instance lock's name; empty in release builds.
constexpr std::string_view kLockNamePrefix = "";

// A later launch that reached this instance brings the main window forward.
void on_second_launch(shell::App& app, std::vector<std::string> args, std::string cwd) {
    single_instance_callback(
        [&app](std::string_view /*reason*/) {
            if (shell::Window* main = app.window("main")) {
                main->show();
                main->unminimize();
                main->set_focus();
            }
        },
        args, cwd);
}

}  // namespace

void run() {
    // The crash handler and the probe of the instance lock (with the hand-over
    // to a running instance) are not installed yet; they come first here.

    shell::Builder builder;

    // ---- plugins, in this order: single-instance, opener, store, log,
    // process, dialog, notification, clipboard, autostart (start-at-login
    // with "--start-minimized"), updater, global-shortcut. The shell's own
    // plugins (app, event, window, webview, path, resources, image, menu,
    // tray) come before them by themselves.
    shell::StandardPluginOptions plugin_options;
    plugin_options.single_instance = on_second_launch;
    plugin_options.autostart_args = {"--start-minimized"};
    for (auto& plugin : shell::standard_plugins(plugin_options)) builder.plugin(std::move(plugin));
    // ---- managed state: the updater's UpdaterState in its idle value joins
    // here with the updater.

    builder.setup([](shell::App& app) -> std::expected<void, std::string> {
        auto done = setup(app, kLockNamePrefix);
        if (!done) return std::unexpected(done.error().display());
        return {};
    });

    // The blocking pool and the command table live as long as the process:
    // the shell never returns from run(), and asynchronous commands may still
    // be running when it ends the process.
    auto* runtime = new state::Runtime();
    auto* dispatcher = new commands::Dispatcher(*runtime);
    builder.invoke_handler([dispatcher](commands::Invocation invocation) {
        return dispatcher->dispatch_command(std::move(invocation));
    });

    // ---- window-event handler: commands::window::on_window_event registers
    // here with the window commands.

    shell::AppContext context = shell::app_context(shell::ui_assets());
    std::string product_name = context.product_name;
    auto shell = builder.build(std::move(context));
    if (!shell) {
        crash_handler::report_start_failure(fmt::format("{} 运行 / 初始化失败，应用无法启动：{}",
                                                        product_name, shell.error().display()));
        std::exit(1);
    }
    (*shell)->run();
}

}  // namespace velmora::lib
