// The desktop program's updater set-up and the updater plugin's hand-off.
#include "lib/desktop_updater.h"

#include <fmt/format.h>

#include <thread>

#include "services/updater_download/release_info.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "shell/plugin_opener.h"

namespace velmora::lib {

namespace upd = services::updater_download;

std::shared_ptr<upd::UpdaterState> make_updater_state(const shell::AppContext& context) {
    upd::UpdaterConfig config;
    // A callable, not a path: the cache directory is worked out when asked for, and a failure
    // reaches that caller instead of stopping the set-up. The identifier is copied, so the
    // callable does not depend on the context.
    config.app_cache_dir =
        [identifier = context.identifier]() -> std::expected<std::filesystem::path, std::string> {
        auto base = shell::paths::cache_home();
        if (!base) return std::unexpected(base.error());
        return *base / identifier;
    };
    // Installing hands the package to the desktop (its archive manager or
    // package installer); nothing here replaces the running program.
    config.facility = std::make_shared<upd::ReleaseFacility>(
        context.updater_endpoints, context.version,
        [](const upd::UpdateDescriptor&, const std::filesystem::path& package) {
            return shell::hand_to_desktop(package);
        });
    config.pubkey = context.updater_pubkey;
    config.mirrors = upd::default_mirrors();
    config.r2_domain = upd::kDefaultR2Domain;
    return std::make_shared<upd::UpdaterState>(std::move(config));
}

namespace {

// The plugin's handlers run on the main thread; the updater's operations
// wait for the network and for files, so each call runs on a thread of its own.
template <class Work>
void off_main(shell::PluginCall call, Work work) {
    // The detached thread owns both the call and the work, because the handler returns at once and
    // nobody joins it. The reply is sent from this thread when the work is done.
    std::thread([call = std::move(call), work = std::move(work)]() mutable {
        call.reply(work());
    }).detach();
}

shell::PluginAnswer snapshot_answer(const std::expected<upd::UpdaterSnapshot, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return r->to_json();
}

// Success has no value to report, so the page receives a JSON null.
shell::PluginAnswer null_answer(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

void UpdaterPluginHandoff::check(shell::App& app, shell::PluginCall call) {
    upd::Updater u{state_, &app};
    // The Updater is captured by value, as the local one ends with this method while the thread
    // still runs.
    off_main(std::move(call), [u] { return snapshot_answer(upd::check(u, false)); });
}

void UpdaterPluginHandoff::download(shell::App& app, shell::PluginCall call) {
    upd::Updater u{state_, &app};
    // Answers with the snapshot taken at the start of the download, not at its end;
    // download_and_install is the call that waits.
    off_main(std::move(call), [u] { return snapshot_answer(upd::start_download(u)); });
}

void UpdaterPluginHandoff::install(shell::App& app, shell::PluginCall call) {
    upd::Updater u{state_, &app};
    off_main(std::move(call), [u] { return null_answer(upd::install(u)); });
}

void UpdaterPluginHandoff::download_and_install(shell::App& app, shell::PluginCall call) {
    upd::Updater u{state_, &app};
    off_main(std::move(call), [u]() -> shell::PluginAnswer {
        auto started = upd::start_download(u);
        if (!started) return std::unexpected(started.error());
        upd::UpdaterSnapshot now;
        {
            std::unique_lock lock(u.state->state_lock);
            // The wait gives up the lock while it sleeps, so the download can update the phase.
            // The condition is tested first and after each wake-up: a change from Downloading to
            // Verifying waits on, Ready or a failure ends it.
            u.state->changed.wait(lock, [&] {
                auto p = u.state->snap.phase;
                return p != upd::Phase::Downloading && p != upd::Phase::Verifying;
            });
            // Copied under the lock so that phase and error belong to the same moment; the lock is
            // released before install runs.
            now = u.state->snap;
        }
        // Only Ready leads to an install. Any other phase becomes an error, with the recorded text
        // if there is one, else a message naming the phase.
        if (now.phase != upd::Phase::Ready)
            return std::unexpected(now.error.value_or(
                fmt::format("更新包没有下载完成（{}）", upd::phase_name(now.phase))));
        return null_answer(upd::install(u));
    });
}

}  // namespace velmora::lib
