// The merged folder export: one document of a folder's notes (or of all
// notes), run as a task on the blocking pool.
#include <filesystem>

#include "commands/dispatcher.h"
#include "commands/export_args.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "services/export_merge.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace merge = services::export_merge;

CommandResult export_folder_merged(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto folder_id = TRY(opt_int(inv, "folderId"));
    auto recursive = TRY(opt_bool(inv, "recursive")).value_or(false);
    auto root_title = TRY(arg_text(inv, "rootTitle"));
    auto target = TRY(media::arg_path(inv, "targetPath"));
    auto format_text = TRY(arg_text(inv, "format"));
    auto format = merge::parse_merge_format(format_text);
    if (!format) return std::unexpected(invalid_args(inv, "format", format.error()));
    auto fonts = TRY(opt_export_fonts(inv));
    auto result = TRY(merge::export_folder_merged(*st->db, st->data_dir, folder_id, recursive,
                                                  root_title, target, *format, fonts));
    return result.to_json();
}

}  // namespace

void register_export_merged_commands(std::vector<CommandEntry>& table) {
    table.push_back({"export_folder_merged", Mode::Async, export_folder_merged});
}

}  // namespace velmora::commands
