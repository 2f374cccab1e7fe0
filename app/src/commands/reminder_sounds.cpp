// The reminder sound commands: import, list, resolve and delete the custom
// sounds in the application data folder. They run inside the dispatcher and
// touch only that folder.
#include <filesystem>
#include <string>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/data_dir.h"
#include "services/reminder_sound.h"

namespace velmora::commands {

namespace {

namespace sounds = services::reminder_sound;

// The application data folder, or the text "无法获取 app_data_dir: {}".
ArgResult<std::filesystem::path> app_data_folder(Invocation& inv) {
    auto* app = TRY(checked_app_handle(inv));
    auto dir = services::data_dir::default_data_dir_or_message(*app);
    if (!dir) return std::unexpected(CommandError(dir.error()));
    return *dir;
}

CommandResult import_reminder_sound(Invocation& inv) {
    auto source = TRY(arg_text(inv, "srcPath"));
    auto folder = TRY(app_data_folder(inv));
    return sounds::to_json(TRY(sounds::import_sound(folder, source)));
}

CommandResult list_reminder_sounds(Invocation& inv) {
    auto folder = TRY(app_data_folder(inv));
    Json out = Json::array();
    for (const auto& sound : TRY(sounds::list_sounds(folder)))
        out.push_back(sounds::to_json(sound));
    return out;
}

CommandResult resolve_reminder_sound(Invocation& inv) {
    auto name = TRY(arg_text(inv, "fileName"));
    auto folder = TRY(app_data_folder(inv));
    return Json(TRY(sounds::resolve_sound(folder, name)));
}

CommandResult delete_reminder_sound(Invocation& inv) {
    auto name = TRY(arg_text(inv, "fileName"));
    auto folder = TRY(app_data_folder(inv));
    TRY(sounds::delete_sound(folder, name));
    return Json(nullptr);
}

}  // namespace

void register_reminder_sound_commands(std::vector<CommandEntry>& table) {
    table.push_back({"import_reminder_sound", Mode::Sync, import_reminder_sound});
    table.push_back({"list_reminder_sounds", Mode::Sync, list_reminder_sounds});
    table.push_back({"resolve_reminder_sound", Mode::Sync, resolve_reminder_sound});
    table.push_back({"delete_reminder_sound", Mode::Sync, delete_reminder_sound});
}

}  // namespace velmora::commands
