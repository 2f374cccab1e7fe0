// The five global shortcuts: their ids and default accelerators, the stored
// choice of each (the setting "shortcut.<id>": no row for the default, an
// empty value for switched off), and their registration with the shell's
// global-shortcut registry together with the action each one runs.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "shell/app.h"

namespace velmora::services::shortcut {

// The log target of the "[shortcut]" lines.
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

// The stored accelerator of `id`; its default when nothing is stored; none
// when the stored value is empty (the user switched the shortcut off).
Result<std::optional<std::string>> get_accelerator(database::DbHandle& db, std::string_view id);

// What is registered now: action id -> accelerator, so that a change can
// release exactly what was taken. Shared state of the shell.
struct ShortcutRegistry {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> live;  // guarded by mutex
};

// Registers `accelerator` with the shell's global-shortcut registry and the
// action of `id` as its handler, and records it in the ShortcutRegistry.
// Fails with the shell's text when the accelerator cannot be read or the
// desktop refuses it (another program holds it). Main thread.
std::expected<void, std::string> register_shortcut(shell::App& app, std::string_view id,
                                                   std::string_view accelerator);

// Runs the action of a shortcut id (the handler of each registered one).
void run_action(shell::App& app, std::string_view id);

}  // namespace velmora::services::shortcut
