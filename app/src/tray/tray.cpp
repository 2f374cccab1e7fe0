// The tray's menu, listeners, icon and handlers.
#include "tray/tray.h"

#include <fmt/format.h>

#include <vector>

#include "lib/desktop_quick_add.h"
#include "lib/named_thread.h"
#include "services/sync_scheduler.h"
#include "services/updater_download/updater.h"
#include "shell/context.h"
#include "shell/default_icon.h"
#include "shell/plugin_autostart.h"
#include "shell/plugin_image.h"
#include "shell/window.h"
#include "vl_core/log.h"
#include "window_memory/glue.h"

namespace velmora::tray {

namespace {

// The arguments of the start-at-login entry: the program then starts to the tray.
const std::vector<std::string> kAutostartArguments = {"--start-minimized"};

// The pixels are copied out of the context into a vector for the image. A refused image becomes a
// null pointer and not an error, so build still goes on to create the icon.
std::shared_ptr<shell::Image> default_window_icon(const shell::App& app) {
    const auto& rgba = app.context().icon_rgba;
    auto image = shell::Image::from_rgba(std::vector<std::uint8_t>(rgba.begin(), rgba.end()),
                                         shell::kIconSize, shell::kIconSize);
    return image ? *image : nullptr;
}

// Compares addresses, not ids, and looks at the direct children alone.
bool in_menu(const shell::MenuNode& menu, const shell::MenuNode& item) {
    for (const auto& child : menu.children())
        if (child.get() == &item) return true;
    return false;
}

// Brings the menu in step with the status. The same node is taken out and put back over the Tray's
// life, so its id and the pointer held in the Tray stay valid while it is not shown.
void apply_status(Tray& tray, const std::optional<StatusItem>& status) {
    shell::MenuNode& menu = *tray.menu;
    shell::MenuNode& item = *tray.update_status;
    if (!status) {
        if (in_menu(menu, item)) menu.remove(item);
        return;
    }
    // Text and flag are set before the insertion below, so the item does not enter the menu with
    // the label of an earlier phase.
    item.set_text(status->label);
    item.set_enabled(status->enabled);
    if (in_menu(menu, item)) return;
    const auto& children = menu.children();
    // The place is looked up by id at each insertion, so the entries above can change freely. With
    // the menu as built, "check-update" is at index 9; the status item takes 9 and pushes it to
    // 10.
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i]->id() == "check-update") {
            menu.insert(tray.update_status, i);
            return;
        }
    }
    menu.append(tray.update_status);
}

void call_back_main(shell::App& app) {
    window_memory::glue::show_main_window(app, "托盘菜单");
}

}  // namespace

std::expected<std::shared_ptr<Tray>, std::string> build(shell::App& app) {
    auto tray = std::make_shared<Tray>();
    // A failed query counts as off: the switch then starts unchecked and the tray is still built.
    auto autostart_on = shell::autostart::is_enabled(app.context().product_name);

    tray->always_on_top = shell::make_check_item("always-on-top", "窗口置顶", false);
    tray->autostart =
        shell::make_check_item("autostart", "开机自启", autostart_on && *autostart_on);
    auto check_update = shell::make_item("check-update", "检查更新…");
    // Created here but left out of the list below; until apply_status inserts it, the Tray is what
    // keeps it alive.
    tray->update_status = shell::make_item("update-status", "", false);

    tray->menu = shell::make_menu();
    // The ids are what on_menu_event compares, so an id changed here must change there too. The
    // two switches are shared between the menu and the Tray, which lets the handlers read and set
    // their marks without a search.
    for (auto& entry : std::vector<std::shared_ptr<shell::MenuNode>>{
             shell::make_item("new-note", "新建笔记", true, "Ctrl+N"),
             shell::make_item("quick-add", "快速记一笔", true, "Ctrl+Alt+Space"),
             shell::make_item("open-daily", "打开今日日记"),
             shell::make_item("open-search", "全局搜索", true, "Ctrl+K"),
             shell::make_separator(),
             shell::make_item("sync-now", "立即同步到云端"),
             shell::make_separator(),
             tray->always_on_top,
             tray->autostart,
             check_update,
             shell::make_separator(),
             shell::make_item("show", "显示窗口"),
             shell::make_item("quit", "退出"),
             shell::make_item("force-quit", "强制退出（不保存）"),
         })
        tray->menu->append(std::move(entry));

    // The listeners hold the items, not the Tray: the Tray holds their ids.
    std::weak_ptr<Tray> weak = tray;
    // This handler needs the whole Tray, so it takes a weak pointer: the registration does not
    // keep the Tray alive, and an event that comes after its end does nothing.
    tray->listeners.push_back(app.listen("updater://state", [weak](const nlohmann::json& payload) {
        if (auto t = weak.lock()) on_updater_state(*t, payload);
    }));
    tray->listeners.push_back(app.listen("ui:always-on-top-changed",
                                         [item = tray->always_on_top](const nlohmann::json& v) {
                                             // Moves the mark and emits nothing, so a toggle made
                                             // in the UI is not announced back to it. Payloads
                                             // other than a boolean are ignored.
                                             if (v.is_boolean()) item->set_checked(v.get<bool>());
                                         }));
    // Every failure after this point must leave through here. The listeners are registered with
    // the app, not owned by the Tray, and would stay behind when the Tray is dropped.
    auto give_up = [&](std::string why) -> std::expected<std::shared_ptr<Tray>, std::string> {
        for (int id : tray->listeners) app.unlisten(id);
        return std::unexpected(std::move(why));
    };

    shell::TrayOptions options;
    options.id = kTrayId;
    options.icon = default_window_icon(app);
    options.tooltip = kTooltip;
    options.menu = tray->menu;
    shell::App* owner = &app;
    // A strong pointer here would close a circle, since the Tray holds the icon and the icon holds
    // this handler. The app is held as a plain pointer and must outlive the icon.
    options.on_menu_event = [owner, weak](const std::string& id) {
        if (auto t = weak.lock()) on_menu_event(*owner, *t, id);
    };
    options.on_activate = [owner] { on_left_click(*owner); };
    auto icon_dir = shell::default_tray_icon_dir(app.context().identifier);
    if (!icon_dir) return give_up(icon_dir.error());
    options.icon_dir = *icon_dir;
    auto icon = shell::TrayIcon::create(std::move(options));
    if (!icon) return give_up(icon.error());
    tray->icon = *icon;
    // Registered last, so a failed build leaves no Tray among the shared states.
    app.states().manage(tray);
    return tray;
}

// Runs the entry whose id was clicked; an id that matches no branch does nothing. The first branch
// derives its event from the id, so "new-note" is sent as "tray:new-note".
void on_menu_event(shell::App& app, Tray& tray, std::string_view id) {
    if (id == "new-note" || id == "open-daily" || id == "open-search") {
        call_back_main(app);
        app.emit(fmt::format("tray:{}", id), nullptr);
    } else if (id == "quick-add") {
        (void)services::popout_window::toggle_quick_add(app);
    } else if (id == "sync-now") {
        // The push runs on a thread of its own; its outcome reaches the page
        // as "sync:manual-push-result".
        services::sync_scheduler::SchedulerApp push_app{&app.states(), &app,
                                                        app.handle().app_version()};
        // The lambda copies push_app because this function returns without waiting for the push.
        // The copy still points to the app and its states, which must outlive the thread.
        lib::spawn_named_thread("tray-sync-now", [push_app] {
            services::sync_scheduler::run_push(push_app, services::sync_scheduler::kTraySource);
        });
    } else if (id == "always-on-top") {
        bool on = tray.always_on_top->checked();  // the menu has toggled it already
        shell::Window* main = app.window("main");
        // Without a main window there is nothing to ask the desktop for: the mark stays as clicked
        // and the UI is told at once.
        if (!main) {
            app.emit(kAlwaysOnTopEvent, on);
            return;
        }
        // The window manager answers later; until then the mark shows the wish.
        shell::App* owner = &app;
        // The answer can come after this function has returned, so the callback owns the menu item
        // and its own copy of the wish and does not touch the Tray. The UI hears of the change
        // only on success; on failure the mark goes back and no event is sent.
        main->set_always_on_top(
            on, [owner, item = tray.always_on_top, on](std::expected<void, std::string> done) {
                if (!done) {
                    vl_core::log::error(kLogTarget, "[tray] 设置窗口置顶失败: {}", done.error());
                    item->set_checked(!on);  // the mark shows the real state
                    return;
                }
                owner->emit(kAlwaysOnTopEvent, on);
            });
    } else if (id == "autostart") {
        // The mark has been toggled by the click, so it holds the wanted state, not the present
        // one.
        bool on = tray.autostart->checked();
        const std::string& name = app.context().product_name;
        std::expected<void, std::string> done;
        if (on) {
            auto exe = shell::autostart::current_executable();
            // A failure to find the executable goes into the same result as a failure to write the
            // entry, so both end in the log line and the restored mark below.
            done = exe ? shell::autostart::enable(name, *exe, kAutostartArguments)
                       : std::expected<void, std::string>(std::unexpected(exe.error()));
        } else {
            done = shell::autostart::disable(name);
        }
        if (!done) {
            vl_core::log::error(kLogTarget, "[tray] 切换开机自启失败: {}", done.error());
            tray.autostart->set_checked(!on);  // the mark shows the real state
        }
    } else if (id == "check-update") {
        call_back_main(app);
        app.emit("tray:check-update", nullptr);
    } else if (id == "update-status") {
        call_back_main(app);
        // The phase is read afresh from the updater and not from last_status, so a click on a
        // label that has just gone out of date follows the present phase. With no updater
        // registered the click counts as not ready and opens the update view.
        auto updater = app.states().try_get<services::updater_download::UpdaterState>();
        bool ready =
            updater && updater->snapshot().phase == services::updater_download::Phase::Ready;
        app.emit(ready ? "tray:install-update" : "tray:open-update", nullptr);
    } else if (id == "show") {
        call_back_main(app);
    } else if (id == "quit") {
        call_back_main(app);
        // Asks the UI to exit; nothing in this branch ends the program. The window is called back
        // first, so that whatever the UI asks before leaving can be seen.
        app.emit("tray:request-exit", nullptr);
    } else if (id == "force-quit") {
        vl_core::log::warn(kLogTarget, "[tray] 用户选择强制退出（跳过草稿检查与退出同步）");
        // Exits without an event to the UI, so the page gets no say in it.
        app.exit(0);
    }
}

void on_left_click(shell::App& app) {
    shell::Window* main = app.window("main");
    if (!main) return;
    // A minimised window can still count as visible, so both are tested; otherwise a click would
    // hide it instead of bringing it back.
    if (main->is_visible() && !main->is_minimized())
        main->hide();
    else
        window_memory::glue::show_main_window(app, "托盘左键");
}

// A payload that cannot be read leaves the item as it is.
void on_updater_state(Tray& tray, const nlohmann::json& payload) {
    auto view = read_updater_state(payload);
    if (!view) return;
    auto status = update_status_text(view->phase, view->version, view->downloaded, view->total);
    // Compares the finished label, not the byte counts: 501 and 509 of 1000 both read 50%, so the
    // second event leaves the menu alone. At the start both sides may be none, which fits an item
    // that is still out of the menu.
    if (status == tray.last_status) return;  // the frequent progress events change nothing
    // Must change together with the menu, as the comparison above takes it for what is shown.
    tray.last_status = status;
    apply_status(tray, status);
}

}  // namespace velmora::tray
