// What the HTML and Word exports share of their arguments: the fonts the
// user picked, and the note they write.
#pragma once

#include <optional>

#include "commands/dispatcher.h"
#include "database/notes.h"
#include "services/markdown.h"
#include "state/app_state.h"

namespace velmora::commands {

// The optional argument `fonts`: an object whose keys "body" and "heading"
// hold a text or null (absent counts as null; other keys are ignored).
// Absent or null: no fonts chosen. Any other shape is the argument error.
ArgResult<std::optional<services::markdown::ExportFonts>> opt_export_fonts(const Invocation& inv);

// The note an HTML or Word export writes; "笔记 {id} 不存在" as it stands
// when there is none.
ArgResult<database::notes::Note> read_export_note(state::AppState& st, std::int64_t id);

}  // namespace velmora::commands
