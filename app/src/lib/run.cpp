// The process entry: the shell's builder with its registrations in their
// fixed order, the compiled-in context, the build, and the start-failure
// report when the build fails.
#include "lib/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands/dispatcher.h"
#include "crash_handler/crash_handler.h"
#include "lib/desktop_updater.h"
#include "lib/desktop_window.h"
#include "lib/setup.h"
#include "lib/single_instance.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/plugin_single_instance.h"
#include "shell/plugins.h"
#include "state/runtime.h"
#include "util/app_home.h"
#include "util/private_files.h"

namespace velmora::lib {

namespace {

// Put in front of the instance lock's name; empty in release builds.
constexpr std::string_view kLockNamePrefix = "";

// A later launch that reached this instance brings the main window forward.
void on_second_launch(shell::App& app, std::vector<std::string> args, std::string cwd) {
    single_instance_callback([&app](std::string_view reason) { show_main_window(app, reason); },
                             args, cwd);
}

// True when a running instance holds the instance lock of the application
// home folder (or the lock file cannot be opened). The lock is only tested:
// the set-up step takes it again and keeps it. A holder that does not answer
// on the single-instance socket may be an instance that was just killed;
// the probe then waits a moment for its lock rather than handing this
// launch's files to a process that is gone.
bool another_instance_runs(const std::filesystem::path& home) {
    const std::string socket = shell::single_instance::socket_name(
        shell::app_context(shell::ui_assets()).identifier, ::getuid(), home);
    const LaunchRole role =
        probe_instance(home / (std::string(kLockNamePrefix) + std::string(kInstanceLockName)),
                       [&socket] { return shell::single_instance::instance_answers(socket); });
    return role == LaunchRole::HandOver;
}

}  // namespace

void run() {
    crash_handler::install();

    // A later launch hands its files to the running instance and ends here,
    // before any shell exists.
    const std::filesystem::path home = util::app_home_dir();
    std::error_code ec;
    util::create_private_dirs(home, ec);  // a failure shows as a lock that cannot be had
    if (another_instance_runs(home)) {
        deliver_md_to_running_instance(home);
        return;
    }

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
    // ---- managed state: the updater's UpdaterState in its idle value, and
    // the updater plugin's hand-off to it.
    auto updater = make_updater_state(shell::app_context(shell::ui_assets()));
    builder.manage(updater);
    builder.manage<shell::UpdaterHandoff>(std::make_shared<UpdaterPluginHandoff>(updater));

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

    // ---- window-event handler: window memory, size and the close handshake.
    builder.on_window_event(commands::window::on_window_event);

    shell::AppContext context = shell::app_context(shell::ui_assets());
    std::string product_name = context.product_name;
    auto shell = builder.build(std::move(context));
    if (!shell) {
        crash_handler::report_start_failure(fmt::format("{} 运行 / 初始化失败，应用无法启动：{}",
                                                        product_name, shell.error().display()));
        std::exit(1);
    }
    try {
        (*shell)->run();
    } catch (const std::exception& e) {
        // The set-up step failed: a fatal error of the main thread, which the
        // crash handler records (or only logs, when the step already told
        // the user why).
        crash_handler::fatal_error(e.what());
    }
}

}  // namespace velmora::lib
