/*
 * Gives the data-directory migration what it needs from the desktop: a splash window, waits and
 * work that leave that window drawing, and a target for progress events. run_startup_migration
 * wraps the app in a SplashHost and hands it to the overload that takes a MigrationHost, which
 * calls back into it.
 */
#include "lib/desktop_migration.h"

#include <chrono>
#include <thread>

#include "services/data_dir_migration.h"
#include "shell/app.h"
#include "shell/window.h"

namespace velmora::services::data_dir {

namespace {

// The splash window of a migration run; pauses and the work itself run on
// a worker so the window draws and receives the progress events meanwhile.
class SplashHost : public MigrationHost {
  public:
    explicit SplashHost(shell::App& app) : app_(app) {}

    std::expected<void, std::string> open_splash() override {
        shell::WindowConfig config;
        config.label = std::string(kSplashLabel);
        config.url = "index.html#/migration-splash";
        config.title = "正在迁移数据…";
        config.width = 560;
        config.height = 360;
        config.resizable = false;
        config.decorations = false;
        config.always_on_top = true;
        config.center = true;
        config.visible = true;
        auto made = app_.create_window(config);
        if (!made) return std::unexpected(made.error());
        return {};
    }

    // Looks the window up by label instead of keeping a pointer, so a splash that never opened or
    // is already gone makes this a no-op.
    void close_splash() override {
        if (shell::Window* splash = app_.window(kSplashLabel)) splash->close();
    }

    void pause(std::chrono::milliseconds duration) override {
        // A direct sleep here would stop the splash from drawing.
        app_.block_on([duration] { std::this_thread::sleep_for(duration); });
    }

    void run_blocking(const std::function<void()>& work) override { app_.block_on(work); }

    state::EventSink* events() override { return &app_; }

  private:
    shell::App& app_;
};

}  // namespace

void run_startup_migration(shell::App& app, const std::filesystem::path& default_dir) {
    SplashHost host(app);
    // Picks the MigrationHost overload, so this is not a recursive call.
    run_startup_migration(host, default_dir);
}

}  // namespace velmora::services::data_dir
