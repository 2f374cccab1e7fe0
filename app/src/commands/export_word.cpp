// The Word export of one note, run as a task on the blocking pool: the
// database is read under its lock, the document is made after it.
#include "services/export_word.h"

#include "commands/dispatcher.h"
#include "commands/export_args.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "database/notes.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

CommandResult export_single_note_to_word(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const std::int64_t id = TRY(arg_int(inv, "id"));
    auto target = TRY(media::arg_path(inv, "targetPath"));
    auto body_html = TRY(opt_text(inv, "bodyHtml"));
    auto fonts = TRY(opt_export_fonts(inv));
    const auto note = TRY(read_export_note(*st, id));
    auto result = TRY(services::export_word::export_docx(note.title, note.content, target,
                                                         st->data_dir, body_html, fonts));
    return result.to_json();
}

}  // namespace

void register_export_word_commands(std::vector<CommandEntry>& table) {
    table.push_back({"export_single_note_to_word", Mode::Async, export_single_note_to_word});
}

}  // namespace velmora::commands
