// The five global shortcuts: their ids and default accelerators, the stored
// choice of each (the setting "shortcut.<id>": no row for the default, an
// empty value for switched off), the check of an accelerator the user sets,
// and the changes the settings page makes (set, reset, disable), which store
// the choice and re-register the shortcut through the desktop's binder.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "state/shortcut_binder.h"

namespace velmora::services::shortcut {

// The log target of the "[shortcut]" and "[quick_capture]" lines.
inline constexpr const char* kLogTarget = "velmora_lib::services::shortcut";

struct ShortcutAction {
    std::string_view id;
    std::string_view default_accelerator;
};

// In this fixed order: listing, registration and conflict checks follow it.
inline constexpr std::array<ShortcutAction, 5> kShortcuts{{
    {"global.quickCapture", "CommandOrControl+Shift+N"},
    {"global.quickAddWindow", "CommandOrControl+Alt+Space"},
    {"global.showWindow", "CommandOrControl+Alt+K"},
    {"global.openDaily", "CommandOrControl+Alt+D"},
    {"global.openSearch", "CommandOrControl+Alt+F"},
}};

// "shortcut.{id}".
std::string settings_key(std::string_view id);
std::optional<std::string_view> default_accelerator(std::string_view id);

// InvalidInput "未知的快捷键 ID: {id}" for an id not in kShortcuts.
Result<void> check_id(std::string_view id);

// The stored accelerator of `id`; its default when nothing is stored; none
// when the stored value is empty (the user switched the shortcut off).
Result<std::optional<std::string>> get_accelerator(database::DbHandle& db, std::string_view id);

// The form an accelerator must have to be stored: parts joined with "+"
// (each trimmed, empty parts counted), at least two of them, and at least
// one an exact modifier name ("Command", "CommandOrControl", "Cmd",
// "CmdOrCtrl", "Control", "Ctrl", "Alt", "Option", "Shift", "Meta",
// "Super"). InvalidInput with the text that says what is missing.
Result<void> check_accelerator_form(std::string_view accelerator);

struct ShortcutBinding {
    std::string id;
    std::string accel;  // empty when switched off
    std::string default_accel;
    bool is_custom = false;
    bool disabled = false;
};
// {id, accel, defaultAccel, isCustom, disabled}.
nlohmann::ordered_json to_json(const ShortcutBinding& binding);

// The five bindings in table order.
Result<std::vector<ShortcutBinding>> list_bindings(database::DbHandle& db);

// Checks the id, the form and conflicts with the other actions' accelerators
// in use (byte for byte), then moves the registration and stores the choice.
// Custom "注册热键失败: {}" when the desktop refuses the new accelerator; the
// action then holds none and the stored choice is unchanged.
Result<void> set_binding(database::DbHandle& db, state::ShortcutBinder& binder, std::string_view id,
                         std::string_view accelerator);

// Forgets the stored choice and registers the default again; Custom
// "重置后注册热键失败: {}" when the desktop refuses it.
Result<void> reset_binding(database::DbHandle& db, state::ShortcutBinder& binder,
                           std::string_view id);

// Releases the action's accelerator and stores the empty choice.
Result<void> disable_binding(database::DbHandle& db, state::ShortcutBinder& binder,
                             std::string_view id);

}  // namespace velmora::services::shortcut
