// Global shortcuts on the desktop: registration, release and the actions.
#include "lib/desktop_shortcut.h"

#include <fmt/format.h>

#include <memory>

#include "database/notes.h"
#include "lib/desktop_quick_add.h"
#include "lib/main_thread.h"
#include "lib/named_thread.h"
#include "services/quick_capture.h"
#include "shell/plugin_clipboard.h"
#include "shell/plugin_global_shortcut.h"
#include "shell/plugin_notification.h"
#include "state/app_state.h"
#include "util/local_time.h"
#include "vl_core/log.h"
#include "window_memory/glue.h"

namespace velmora::services::shortcut {

namespace {

// Notification title shared by an unreadable clipboard and a note that could not be made; the body
// tells them apart.
constexpr const char* kCaptureFailed = "剪贴板捕获失败";

// Creates the registry on first use, then looks it up again so the caller shares the instance the
// app holds. The look-up and the creation are two steps, which is sound because registration stays
// on the main thread.
std::shared_ptr<ShortcutRegistry> registry_of(shell::App& app) {
    auto registry = app.states().try_get<ShortcutRegistry>();
    if (!registry) {
        app.states().manage(std::make_shared<ShortcutRegistry>());
        registry = app.states().try_get<ShortcutRegistry>();
    }
    return registry;
}

// Makes the note of captured text and tells the user and the pages. Off the
// main thread: the database write must not hold the windows up.
void capture_text(shell::App& app, std::string text) {
    auto state = app.states().try_get<state::AppState>();
    // A missing state or unopened database becomes an ordinary error, so it takes the same path as
    // a failed insert and the user still gets a notification.
    Result<database::notes::Note> created =
        state && state->db ? quick_capture::create_clipboard_note(
                                 *state->db, text, util::local_time_text("%Y-%m-%d %H:%M"))
                           : Result<database::notes::Note>(fail(AppError::custom("数据库未打开")));
    if (!created) {
        std::string why = created.error().display();
        vl_core::log::warn(kLogTarget, "[quick_capture] 创建笔记失败: {}", why);
        shell::show_app_notification(app, kCaptureFailed, why);
        return;
    }
    vl_core::log::info(kLogTarget, "[quick_capture] 已创建笔记 #{}: {}", created->id,
                       created->title);
    shell::show_app_notification(app, "已保存到Velmora", created->title);
    // Sent only once the note exists, with the note itself as the payload.
    app.emit("quick_capture:note_created", database::notes::to_json(*created));
}

}  // namespace

std::expected<void, std::string> register_shortcut(shell::App& app, std::string_view id,
                                                   std::string_view accelerator) {
    auto shortcuts = app.states().try_get<shell::GlobalShortcuts>();
    if (!shortcuts) return std::unexpected(std::string("全局快捷键插件未加载"));
    shell::App* owner = &app;
    // The handler runs long after this call returns, so it owns a copy of the id; the view passed
    // in may be gone by then. The app is held by pointer and must outlive the registration.
    std::string action(id);
    auto registered =
        shortcuts->register_shortcut(accelerator, [owner, action] { run_action(*owner, action); });
    // A refusal returns before the registry is touched, so the registry lists only accelerators
    // that were really taken.
    if (!registered) return registered;
    if (auto registry = registry_of(app)) {
        std::lock_guard lock(registry->mutex);
        // A second registration of the same id overwrites the earlier accelerator here without
        // releasing it. To change a shortcut, unbind the id first, while the registry still knows
        // the old keys.
        registry->live.insert_or_assign(std::string(id), std::string(accelerator));
    }
    return {};
}

void unbind(shell::App& app, std::string_view id) {
    auto registry = app.states().try_get<ShortcutRegistry>();
    if (!registry) return;
    std::string accelerator;
    {
        // The lock covers only the map; the shell is called after it is dropped. The accelerator
        // is moved out before the erase, which destroys the entry.
        std::lock_guard lock(registry->mutex);
        auto it = registry->live.find(id);
        if (it == registry->live.end()) return;
        accelerator = std::move(it->second);
        registry->live.erase(it);
    }
    auto shortcuts = app.states().try_get<shell::GlobalShortcuts>();
    if (!shortcuts) return;
    // The entry is already gone at this point, so after a failed release a second unbind of the id
    // finds nothing and returns.
    if (auto released = shortcuts->unregister(accelerator); !released)
        vl_core::log::warn(kLogTarget, "[shortcut] 解绑 {} ({}) 失败: {}", id, accelerator,
                           released.error());
}

void quick_capture(shell::App& app) {
    // Returns before the text is there; the rest happens in the callback and then on a thread of
    // its own. Both keep a reference to the app, not a copy.
    shell::request_clipboard_text([&app](std::expected<std::string, std::string> text) {
        if (!text) {
            vl_core::log::warn(kLogTarget, "[quick_capture] 读取剪贴板失败: {}", text.error());
            shell::show_app_notification(app, kCaptureFailed,
                                         fmt::format("无法读取剪贴板：{}", text.error()));
            return;
        }
        // The lambda is mutable so that the captured text can be moved on to capture_text instead
        // of copied.
        lib::spawn_named_thread("quick-capture", [&app, text = std::move(*text)]() mutable {
            capture_text(app, std::move(text));
        });
    });
}

void run_action(shell::App& app, std::string_view id) {
    // The grab reports key presses only, on the main thread, where the
    // window operations below belong.
    if (id == "global.quickCapture") {
        quick_capture(app);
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
    // The window is called up before the event goes out. Only two ids get here, so
    // "global.openDaily" sends "tray:open-daily" and the other one sends "tray:open-search".
    if (id == "global.openDaily" || id == "global.openSearch") {
        window_memory::glue::show_main_window(app, "全局快捷键");
        app.emit(id == "global.openDaily" ? "tray:open-daily" : "tray:open-search", nullptr);
        return;
    }
    // An id without a branch above is logged and otherwise ignored.
    vl_core::log::warn(kLogTarget, "[shortcut] 未知 action id: {}", id);
}

std::expected<void, std::string> ShellShortcutBinder::bind(std::string_view id,
                                                           std::string_view accelerator) {
    using Answer = std::expected<void, std::string>;
    return lib::on_main(
        [this, id = std::string(id), accelerator = std::string(accelerator)]() -> Answer {
            return register_shortcut(app_, id, accelerator);
        },
        Answer(std::unexpected(std::string("程序正在退出"))));
}

void ShellShortcutBinder::unbind(std::string_view id) {
    lib::on_main(
        [this, id = std::string(id)] {
            // Qualified because the plain name would find this method, not the free function that
            // takes the app. The returned true only gives on_main a value to carry; the caller
            // drops it.
            shortcut::unbind(app_, id);
            return true;
        },
        false);
}

}  // namespace velmora::services::shortcut
