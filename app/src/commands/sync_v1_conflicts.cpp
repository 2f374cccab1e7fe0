// The conflict commands: every conflict copy of every backend beside its
// local note, and the user's resolution of one copy.
#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/sync_v1/conflicts.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace conflicts = services::sync_v1::conflicts;

// The handle's lookup has an error of its own type, which is turned into a CommandError here so
// that both commands below can use TRY on the result.
ArgResult<std::filesystem::path> app_data_dir(Invocation& inv) {
    auto dir = TRY(checked_app_handle(inv))->app_data_dir();
    if (!dir) return std::unexpected(CommandError(dir.error()));
    return *dir;
}

CommandResult list_conflicts(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto dir = TRY(app_data_dir(inv));
    // Starting from an array makes the answer [] and not null when there are no conflicts.
    Json out = Json::array();
    for (const auto& item : TRY(conflicts::list_conflicts(*st->db, dir)))
        out.push_back(conflicts::to_json(item));
    return out;
}

CommandResult resolve_conflict(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto path = TRY(arg_text(inv, "conflictFilePath"));
    const auto resolution_text = TRY(arg_text(inv, "resolution"));
    // The original text is kept beside the parsed value because the error message quotes it:
    // `keep_both` answers "unknown variant `keep_both`, expected one of ...". The return comes
    // before resolve_conflict is called, so an unknown word changes nothing.
    const auto resolution = conflicts::parse_resolution(resolution_text);
    if (!resolution) {
        return std::unexpected(invalid_args(
            inv, "resolution",
            fmt::format(
                "unknown variant `{}`, expected one of `keep_local`, `use_remote`, `merged`",
                resolution_text)));
    }
    // The merged text is optional and is handed on for any resolution, not just for `merged`. It
    // is read after the resolution has been accepted, so an unknown resolution is reported first.
    const auto merged = TRY(opt_text(inv, "mergedContent"));
    const auto dir = TRY(app_data_dir(inv));
    TRY(conflicts::resolve_conflict(*st->db, dir, path, *resolution, merged));
    return Json(nullptr);
}

}  // namespace

void register_sync_v1_conflict_commands(std::vector<CommandEntry>& table) {
    table.push_back({"sync_v1_list_conflicts", Mode::Async, list_conflicts});
    table.push_back({"sync_v1_resolve_conflict", Mode::Async, resolve_conflict});
}

}  // namespace velmora::commands
