// Write-back of a note to the outside Markdown file it was opened from, and
// the command that forgets that file. Both run as tasks on the blocking pool.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/source_writeback.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace writeback = services::source_writeback;

CommandResult write_back_source_md(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto force = TRY(arg_bool(inv, "force"));
    auto result = TRY(writeback::write_back_source_md(*st->db, st->data_dir, note_id, force));
    return writeback::to_json(result);
}

CommandResult clear_source_md_link(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    TRY(writeback::clear_source_md_link(*st->db, note_id));
    return Json(nullptr);
}

}  // namespace

void register_writeback_commands(std::vector<CommandEntry>& table) {
    table.push_back({"write_back_source_md", Mode::Async, write_back_source_md});
    table.push_back({"clear_source_md_link", Mode::Async, clear_source_md_link});
}

}  // namespace velmora::commands
