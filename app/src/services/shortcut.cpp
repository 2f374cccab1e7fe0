// Global shortcuts: stored accelerators, their check and the settings changes.
#include "services/shortcut.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/app_config.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::shortcut {

namespace {

// check_accelerator_form compares these names whole and with case, so "Ctrl" counts as a modifier
// while "ctrl" does not.
constexpr std::string_view kModifiers[] = {
    "Command", "CommandOrControl", "Cmd",   "CmdOrCtrl", "Control", "Ctrl",
    "Alt",     "Option",           "Shift", "Meta",      "Super"};

}  // namespace

std::string settings_key(std::string_view id) {
    return fmt::format("shortcut.{}", id);
}

// The view returned points into the static table, so it stays valid after the call. An empty
// result is also how check_id recognises an unknown id.
std::optional<std::string_view> default_accelerator(std::string_view id) {
    for (const ShortcutAction& a : kShortcuts)
        if (a.id == id) return a.default_accelerator;
    return std::nullopt;
}

Result<void> check_id(std::string_view id) {
    if (!default_accelerator(id))
        return fail(AppError::invalid_input(fmt::format("未知的快捷键 ID: {}", id)));
    return {};
}

Result<std::optional<std::string>> get_accelerator(database::DbHandle& db, std::string_view id) {
    auto stored = TRY(database::app_config::get_value(db, settings_key(id)));
    if (!stored) {
        auto fallback = default_accelerator(id);
        // An id outside the table with nothing stored ends here as "no accelerator", not as an
        // error; callers that must reject such an id call check_id first.
        if (!fallback) return std::optional<std::string>();
        return std::optional<std::string>(std::string(*fallback));
    }
    // An empty row means switched off, so it must not fall back to the default as a missing row
    // does.
    if (stored->empty()) return std::optional<std::string>();
    return stored;
}

Result<void> check_accelerator_form(std::string_view accelerator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = accelerator.find('+', start);
        // For the last part plus is npos, which makes the count huge, and substr cuts it at the
        // end of the text. "Ctrl + K" gives "Ctrl" and "K".
        parts.push_back(vl_core::trim_white_space(accelerator.substr(start, plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // An empty accelerator still yields one empty part, so it is refused here along with a bare
    // key such as "K".
    if (parts.size() < 2)
        return fail(AppError::invalid_input("快捷键必须包含至少一个修饰键 + 主键"));
    bool has_modifier = std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
        return std::find(std::begin(kModifiers), std::end(kModifiers), part) !=
               std::end(kModifiers);
    });
    if (!has_modifier) return fail(AppError::invalid_input("快捷键必须包含一个修饰键"));
    return {};
}

nlohmann::ordered_json to_json(const ShortcutBinding& b) {
    nlohmann::ordered_json j;
    j["id"] = b.id;
    j["accel"] = b.accel;
    j["defaultAccel"] = b.default_accel;
    j["isCustom"] = b.is_custom;
    j["disabled"] = b.disabled;
    return j;
}

// Reads the rows directly instead of through get_accelerator, because the page must tell a missing
// row from one that holds the default or is empty.
Result<std::vector<ShortcutBinding>> list_bindings(database::DbHandle& db) {
    std::vector<ShortcutBinding> out;
    for (const ShortcutAction& a : kShortcuts) {
        auto stored = TRY(database::app_config::get_value(db, settings_key(a.id)));
        ShortcutBinding b{std::string(a.id), std::string(a.default_accelerator),
                          std::string(a.default_accelerator), false, false};
        if (stored) {
            b.accel = *stored;
            b.disabled = stored->empty();
            // A switched-off action counts as custom too, since the empty value differs from the
            // default. A stored value equal to the default does not.
            b.is_custom = *stored != a.default_accelerator;
        }
        out.push_back(std::move(b));
    }
    return out;
}

Result<void> set_binding(database::DbHandle& db, state::ShortcutBinder& binder, std::string_view id,
                         std::string_view accelerator) {
    // Both checks and the conflict scan run before the binder is touched, so a refused request
    // leaves the current registration working.
    TRY(check_id(id));
    TRY(check_accelerator_form(accelerator));
    for (const ShortcutAction& other : kShortcuts) {
        if (other.id == id) continue;
        // This yields the default for an action with nothing stored, so defaults conflict as well.
        // A switched-off action yields none, which frees its accelerator: with global.showWindow
        // disabled, another action may take CommandOrControl+Alt+K.
        auto in_use = TRY(get_accelerator(db, other.id));
        if (in_use && *in_use == accelerator)
            return fail(AppError::invalid_input(
                fmt::format("快捷键 {} 与「{}」冲突", accelerator, other.id)));
    }
    // The old accelerator is released first, so the action does not hold two at once.
    binder.unbind(id);
    if (auto bound = binder.bind(id, accelerator); !bound)
        return fail(AppError::custom(fmt::format("注册热键失败: {}", bound.error())));
    // Stored only after the desktop accepted the accelerator, so a refused one does not reach the
    // settings.
    TRY(database::app_config::set_value(db, settings_key(id), accelerator));
    vl_core::log::info(kLogTarget, "[shortcut] 改键 {} = {}", id, accelerator);
    return {};
}

Result<void> reset_binding(database::DbHandle& db, state::ShortcutBinder& binder,
                           std::string_view id) {
    TRY(check_id(id));
    binder.unbind(id);
    (void)database::app_config::delete_config_key(db, settings_key(id));
    // The dereference relies on check_id above, which has already proved that the id is in the
    // table.
    std::string_view fallback = *default_accelerator(id);
    if (auto bound = binder.bind(id, fallback); !bound)
        return fail(AppError::custom(fmt::format("重置后注册热键失败: {}", bound.error())));
    vl_core::log::info(kLogTarget, "[shortcut] 重置 {} → {}", id, fallback);
    return {};
}

Result<void> disable_binding(database::DbHandle& db, state::ShortcutBinder& binder,
                             std::string_view id) {
    TRY(check_id(id));
    binder.unbind(id);
    // The empty value keeps the shortcut off; deleting the row would bring the default back
    // through get_accelerator.
    TRY(database::app_config::set_value(db, settings_key(id), ""));
    vl_core::log::info(kLogTarget, "[shortcut] 禁用 {}", id);
    return {};
}

}  // namespace velmora::services::shortcut
