// The window, appearance and shortcut commands of the settings page and the
// child windows: the five global shortcuts (list, set, reset, disable), the
// main window's default size and its call-back, the theme background and the
// installed font families.
#include <memory>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/appearance.h"
#include "services/shortcut.h"
#include "state/app_state.h"
#include "state/shortcut_binder.h"
#include "state/window_shell.h"

namespace velmora::commands {

namespace {

namespace sc = services::shortcut;
namespace appearance = services::appearance;

// Without a shell behind the call (a program run without windows).
constexpr std::string_view kNoShortcutService = "全局快捷键插件未加载";

// Gives null both when the call carries no states and when no shell is found among them, so a
// caller has one pointer to test. What null means is left to the caller: reset_window_size reports
// an error, show_main_window carries on.
std::shared_ptr<state::WindowShell> window_shell(const Invocation& inv) {
    return inv.states ? inv.states->try_get<state::WindowShell>() : nullptr;
}

// Unlike window_shell, absence is an error here, so a TRY around this call ends the command with
// that message. A successful result is never null, which is why the callers dereference it without
// a test.
ArgResult<std::shared_ptr<state::ShortcutBinder>> binder(const Invocation& inv) {
    auto found = inv.states ? inv.states->try_get<state::ShortcutBinder>() : nullptr;
    if (!found) return std::unexpected(CommandError(std::string(kNoShortcutService)));
    return found;
}

// Needs only the database and not the binder, so the bindings can be listed even where changing
// them fails. No bindings give an empty array, not null.
CommandResult list_shortcut_bindings(Invocation& inv) {
    auto* state = TRY(app_state(inv));
    auto bindings = TRY(sc::list_bindings(*state->db));
    Json out = Json::array();
    for (const auto& b : bindings) out.push_back(sc::to_json(b));
    return out;
}

CommandResult set_shortcut_binding(Invocation& inv) {
    auto* state = TRY(app_state(inv));
    auto id = TRY(arg_text(inv, "id"));
    auto accelerator = TRY(arg_text(inv, "accelerator"));
    // Fetched after the arguments, so a missing argument is reported before a missing shortcut
    // service, and before set_binding gets the database. The local shared_ptr keeps the binder
    // alive for the whole call.
    auto shortcuts = TRY(binder(inv));
    TRY(sc::set_binding(*state->db, *shortcuts, id, accelerator));
    return Json(nullptr);
}

CommandResult reset_shortcut_binding(Invocation& inv) {
    auto* state = TRY(app_state(inv));
    auto id = TRY(arg_text(inv, "id"));
    auto shortcuts = TRY(binder(inv));
    TRY(sc::reset_binding(*state->db, *shortcuts, id));
    return Json(nullptr);
}

CommandResult disable_shortcut_binding(Invocation& inv) {
    auto* state = TRY(app_state(inv));
    auto id = TRY(arg_text(inv, "id"));
    auto shortcuts = TRY(binder(inv));
    TRY(sc::disable_binding(*state->db, *shortcuts, id));
    return Json(nullptr);
}

CommandResult reset_window_size(Invocation& inv) {
    auto shell = window_shell(inv);
    if (!shell) return std::unexpected(CommandError("找不到主窗口"));
    if (auto done = shell->reset_main_window_size(); !done)
        return std::unexpected(CommandError(done.error()));
    return Json(nullptr);
}

CommandResult show_main_window(Invocation& inv) {
    // A missing shell is passed over in silence: the caller gets the same null result as after a
    // successful call.
    if (auto shell = window_shell(inv)) shell->show_main_window("子窗口唤回");
    return Json(nullptr);
}

CommandResult copy_theme_bg(Invocation& inv) {
    auto source = TRY(arg_text(inv, "srcPath"));
    auto* app = TRY(checked_app_handle(inv));
    auto copied = appearance::copy_theme_bg(source, app->app_data_dir());
    if (!copied) return std::unexpected(CommandError(copied.error()));
    // The result is the path that the service returned for the copy, not the srcPath that came in.
    return Json(copied->string());
}

CommandResult clear_theme_bg(Invocation& inv) {
    auto* app = TRY(checked_app_handle(inv));
    if (auto cleared = appearance::clear_theme_bg(app->app_data_dir()); !cleared)
        return std::unexpected(CommandError(cleared.error()));
    return Json(nullptr);
}

CommandResult list_system_fonts(Invocation&) {
    auto fonts = appearance::list_system_fonts();
    if (!fonts) return std::unexpected(CommandError(fonts.error()));
    return Json(*fonts);
}

}  // namespace

// The handlers have internal linkage, so other files reach them only through these rows; a new
// handler needs its own. Rows are appended, leaving earlier entries in place. All are Mode::Sync,
// unlike the workbook and write-back commands, which are Mode::Async and run on the blocking pool.
void register_window_commands(std::vector<CommandEntry>& table) {
    table.push_back({"copy_theme_bg", Mode::Sync, copy_theme_bg});
    table.push_back({"clear_theme_bg", Mode::Sync, clear_theme_bg});
    table.push_back({"list_system_fonts", Mode::Sync, list_system_fonts});
    table.push_back({"list_shortcut_bindings", Mode::Sync, list_shortcut_bindings});
    table.push_back({"set_shortcut_binding", Mode::Sync, set_shortcut_binding});
    table.push_back({"reset_shortcut_binding", Mode::Sync, reset_shortcut_binding});
    table.push_back({"disable_shortcut_binding", Mode::Sync, disable_shortcut_binding});
    table.push_back({"reset_window_size", Mode::Sync, reset_window_size});
    table.push_back({"show_main_window", Mode::Sync, show_main_window});
}

}  // namespace velmora::commands
