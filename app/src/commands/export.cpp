// The Markdown export commands: one note as a folder or a single file, and
// a tree of notes with progress events. Each runs as a task on the blocking
// pool.
#include "commands/dispatcher.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "services/export_notes.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace ex = services::export_;

CommandResult export_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    ex::ExportNotesOptions options;
    options.output_dir = TRY(media::arg_path(inv, "outputDir")).string();
    options.folder_id = TRY(opt_int(inv, "folderId"));
    options.recursive = TRY(opt_bool(inv, "recursive")).value_or(false);
    return ex::to_json(TRY(ex::export_notes(*st, options, inv.events)));
}

CommandResult export_single_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const std::int64_t id = TRY(arg_int(inv, "id"));
    auto parent_dir = TRY(media::arg_path(inv, "parentDir"));
    const bool single_file = TRY(opt_bool(inv, "singleFile")).value_or(false);
    return ex::to_json(TRY(ex::export_single_note(*st, id, parent_dir, single_file)));
}

}  // namespace

void register_export_commands(std::vector<CommandEntry>& table) {
    table.push_back({"export_notes", Mode::Async, export_notes});
    table.push_back({"export_single_note", Mode::Async, export_single_note});
}

}  // namespace velmora::commands
