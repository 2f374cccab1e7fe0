// The quick-add window: shown, hidden or created on demand.
#include "lib/desktop_quick_add.h"

#include <fmt/format.h>

#include "shell/window.h"
#include "vl_core/log.h"

namespace velmora::services::popout_window {

namespace {
constexpr const char* kLogTarget = "velmora_lib::services::popout_window";
}

Result<void> toggle_quick_add(shell::App& app) {
    if (shell::Window* window = app.window(kQuickAddLabel)) {
        if (window->is_visible()) {
            window->hide();
        } else {
            window->unminimize();
            window->show();
            window->set_focus();
        }
        return {};
    }
    vl_core::log::info(kLogTarget, "[quick-add] 创建快速记一笔悬浮窗");
    shell::WindowConfig config;
    config.label = kQuickAddLabel;
    config.url = "index.html#/quick-add";
    config.title = "快速记一笔";
    config.width = 560;
    config.height = 240;
    config.center = true;
    // A small note pad over whatever the user is doing: fixed size, above
    // other windows, no entry of its own in the task bar.
    config.resizable = false;
    config.maximizable = false;
    config.always_on_top = true;
    config.skip_taskbar = true;
    auto created = app.create_window(config);
    if (!created)
        return fail(AppError::custom(fmt::format("快速记一笔窗口创建失败: {}", created.error())));
    return {};
}

}  // namespace velmora::services::popout_window
