// The web clipping commands: a page into a new note, and a page's content
// as HTML for the editor. Each runs as a task on the blocking pool.
#include "services/web_clip.h"

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/notes.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace web_clip = services::web_clip;

CommandResult clip_url_to_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto url = TRY(arg_text(inv, "url"));
    auto folder_id = TRY(opt_int(inv, "folderId"));
    return database::notes::to_json(TRY(web_clip::clip_to_note(*st, url, folder_id)));
}

CommandResult clip_url_to_html(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto url = TRY(arg_text(inv, "url"));
    auto note_id = TRY(arg_int(inv, "noteId"));
    return web_clip::to_json(TRY(web_clip::clip_to_html(*st, url, note_id)));
}

}  // namespace

void register_web_clip_commands(std::vector<CommandEntry>& table) {
    table.push_back({"clip_url_to_note", Mode::Async, clip_url_to_note});
    table.push_back({"clip_url_to_html", Mode::Async, clip_url_to_html});
}

}  // namespace velmora::commands
