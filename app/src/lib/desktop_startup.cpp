// Set-up step 1 (the main window's size, placement and first show) and step
// 19 (global shortcuts and the tray).
#include "lib/desktop_startup.h"

#include <mutex>

#include "lib/desktop_shortcut.h"
#include "lib/desktop_window.h"
#include "lib/desktop_window_size.h"
#include "shell/app.h"
#include "shell/window.h"
#include "state/app_state.h"
#include "tray/tray.h"
#include "util/local_time.h"
#include "vl_core/log.h"
#include "window_memory/glue.h"
#include "window_memory/startup.h"

namespace velmora::lib {

namespace {

constexpr const char* kLogTarget = "velmora_lib";

// The smallest scale factor the default size is computed with.
constexpr double kMinScale = 0.1;

// The baseline saved by the last run, else the window as it stands now
// when that is a usable size.
void load_logical_size_baseline(shell::App& app, shell::Window& window) {
    namespace cw = commands::window;
    if (auto saved = cw::read_logical_size_baseline(app)) {
        {
            // The baseline is shared, so it is written under its lock, which is released before
            // logging.
            std::lock_guard lock(cw::logical_size_lock());
            cw::logical_size_baseline() = *saved;
        }
        vl_core::log::info(cw::kLogTarget, "[window] 逻辑尺寸基准载入存档: {}x{}", saved->first,
                           saved->second);
        return;
    }
    // Without a scale factor or a measured size there is nothing to convert, and the baseline
    // stays as it was.
    auto scale = cw::monitor_scale_factor(app, window);
    if (!scale) return;
    auto measured = cw::logical_inner_size(window, *scale);
    if (!measured) return;
    auto [w, h] = *measured;
    // A window measured below the minimum size is not taken as the baseline, since later
    // corrections would then build on a wrong size.
    if (cw::is_plausible_logical_size(w, h)) {
        vl_core::log::info(cw::kLogTarget, "[window] 逻辑尺寸基准初始化为当前实测值: {}x{}", w, h);
        cw::set_logical_size_baseline(app, w, h);
    } else {
        vl_core::log::warn(cw::kLogTarget,
                           "[window] 实测逻辑尺寸 {}x{} 低于窗口最小尺寸，不建基准档（等下次真实 "
                           "resize）",
                           w, h);
    }
}

}  // namespace

void prepare_main_window(shell::App& app) {
    namespace cw = commands::window;
    shell::Window* main = app.window("main");
    if (!main) return;

    // Falls back to the primary monitor; with neither, the window keeps the size it was created
    // with until the steps below.
    auto monitor = main->current_monitor();
    if (!monitor) monitor = app.primary_monitor();
    if (monitor) {
        // The monitor's pixels are divided by the scale to get logical units: 3840 pixels at scale
        // 2 give 1920. The floor keeps a reported scale of 0 from dividing by zero.
        double scale = monitor->scale_factor > kMinScale ? monitor->scale_factor : kMinScale;
        auto [w, h] = services::window_size::default_window_size(monitor->width / scale,
                                                                 monitor->height / scale);
        main->set_logical_size(w, h);
    }
    cw::apply_startup_size(app, *main);
    cw::correct_cross_dpi(app, *main, true);

    window_memory::restore_main_window_at_startup(app, *main);
    // The placement may have ended with the window gone; nothing is kept across it.
    main = app.window("main");
    if (!main) return;

    // The same two corrections run again because the restore above may have changed the geometry
    // they worked on; the last flag is true before the placement and false after it.
    cw::apply_startup_size(app, *main);
    cw::correct_cross_dpi(app, *main, false);
    // A time two seconds ahead, in milliseconds: at 10,000 it becomes 12,000. It is set after the
    // last sizing step so that the span counts from there.
    cw::resize_suppressed_until = util::now_millis() + 2000;
    // Comes after all sizing, so that a baseline measured from the window reflects its final size.
    load_logical_size_baseline(app, *main);

    // Shown only now, so the user does not see the window jump through the steps above.
    main->show();
    window_memory::glue::record_main_window_placement(app, "启动显示后");
}

void register_shortcuts_and_tray(shell::App& app, state::AppState& state) {
    namespace sc = services::shortcut;
    // Each shortcut stands alone: a failure is logged and the loop goes on, and the tray is built
    // whatever happens here.
    for (const sc::ShortcutAction& action : sc::kShortcuts) {
        if (!state.db) {
            vl_core::log::warn(sc::kLogTarget, "[shortcut] 读取 {} 配置失败: {}", action.id,
                               "数据库未打开");
            continue;
        }
        auto accelerator = sc::get_accelerator(*state.db, action.id);
        if (!accelerator) {
            vl_core::log::warn(sc::kLogTarget, "[shortcut] 读取 {} 配置失败: {}", action.id,
                               accelerator.error().display());
            continue;
        }
        // Two layers are told apart: an outer error means the setting could not be read, an empty
        // inner value means the user switched the shortcut off. That is why the accelerator below
        // takes two dereferences.
        if (!*accelerator) {
            vl_core::log::info(sc::kLogTarget, "[shortcut] {} 已被用户禁用，跳过注册", action.id);
            continue;
        }
        const std::string& accel = **accelerator;
        if (auto registered = sc::register_shortcut(app, action.id, accel))
            vl_core::log::info(sc::kLogTarget, "[shortcut] 已注册 {} = {}", action.id, accel);
        else
            vl_core::log::warn(sc::kLogTarget, "[shortcut] 注册 {} ({}) 失败: {}", action.id, accel,
                               registered.error());
    }

    if (auto built = tray::build(app))
        vl_core::log::info(kLogTarget, "系统托盘初始化完成");
    else
        vl_core::log::warn(kLogTarget, "[tray] 初始化失败（不影响主窗运行）: {}", built.error());
}

}  // namespace velmora::lib
