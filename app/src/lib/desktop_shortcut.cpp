// Global shortcuts: stored accelerators, registration and the actions.
#include "lib/desktop_shortcut.h"

#include <fmt/format.h>

#include <memory>

#include "database/app_config.h"
#include "lib/desktop_quick_add.h"
#include "shell/plugin_global_shortcut.h"
#include "vl_core/log.h"
#include "window_memory/glue.h"

namespace velmora::services::shortcut {

std::string settings_key(std::string_view id) {
    return fmt::format("shortcut.{}", id);
}

std::optional<std::string_view> default_accelerator(std::string_view id) {
    for (const ShortcutAction& a : kShortcuts)
        if (a.id == id) return a.default_accelerator;
    return std::nullopt;
}

Result<std::optional<std::string>> get_accelerator(database::DbHandle& db, std::string_view id) {
    auto stored = TRY(database::app_config::get_value(db, settings_key(id)));
    if (!stored) {
        auto fallback = default_accelerator(id);
        if (!fallback) return std::optional<std::string>();
        return std::optional<std::string>(std::string(*fallback));
    }
    if (stored->empty()) return std::optional<std::string>();
    return stored;
}

std::expected<void, std::string> register_shortcut(shell::App& app, std::string_view id,
                                                   std::string_view accelerator) {
    auto shortcuts = app.states().try_get<shell::GlobalShortcuts>();
    if (!shortcuts) return std::unexpected(std::string("全局快捷键插件未加载"));
    shell::App* owner = &app;
    std::string action(id);
    auto registered =
        shortcuts->register_shortcut(accelerator, [owner, action] { run_action(*owner, action); });
    if (!registered) return registered;
    auto registry = app.states().try_get<ShortcutRegistry>();
    if (!registry) {
        app.states().manage(std::make_shared<ShortcutRegistry>());
        registry = app.states().try_get<ShortcutRegistry>();
    }
    if (registry) {
        std::lock_guard lock(registry->mutex);
        registry->live.insert_or_assign(std::string(id), std::string(accelerator));
    }
    return {};
}

void run_action(shell::App& app, std::string_view id) {
    // The grab reports key presses only, on the main thread, where the
    // window operations below belong.
    if (id == "global.quickCapture") {
        // Capturing the clipboard into a note needs the quick-capture
        // service, which the program does not have yet: nothing happens.
        return;
    }
    if (id == "global.quickAddWindow") {
        if (auto toggled = popout_window::toggle_quick_add(app); !toggled)
            vl_core::log::warn(kLogTarget, "[shortcut] 打开快速记一笔窗口失败: {}",
                               toggled.error().display());
        return;
    }
    if (id == "global.showWindow") {
        window_memory::glue::show_main_window(app, "全局快捷键");
        return;
    }
    if (id == "global.openDaily" || id == "global.openSearch") {
        window_memory::glue::show_main_window(app, "全局快捷键");
        app.emit(id == "global.openDaily" ? "tray:open-daily" : "tray:open-search", nullptr);
        return;
    }
    vl_core::log::warn(kLogTarget, "[shortcut] 未知 action id: {}", id);
}

}  // namespace velmora::services::shortcut
