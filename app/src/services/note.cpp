/*
 * Puts the user-facing rules in front of the note rows: the title is checked first, then the work
 * is handed to the database layer, whose errors pass through unchanged.
 */
#include "services/note.h"

#include <fmt/format.h>

#include "database/note_store.h"
#include "services/snapshot.h"
#include "vl_core/text.h"

namespace velmora::services::note {

namespace {

Result<void> check_title(std::string_view title) {
    if (vl_core::trim_white_space(title).empty()) {
        return fail(AppError::invalid_input("笔记标题不能为空"));
    }
    return {};
}

}  // namespace

Result<database::notes::Note> create_note(database::DbHandle& db,
                                          const database::notes::NoteInput& input) {
    TRY(check_title(input.title));
    return database::notes::create_note(db, input);
}

Result<database::notes::Note> update_note(database::DbHandle& db, std::int64_t id,
                                          const database::notes::NoteInput& input) {
    // Checked before the snapshot, so a refused title leaves no extra version behind.
    TRY(check_title(input.title));
    // Never fails the rewrite; an encrypted note gets no snapshot anyway.
    snapshot::auto_snapshot(db, id);
    // Must follow the snapshot, which needs the old text still in the row. The placeholder is
    // handed down so that the guard can recognise the one content an encrypted note accepts.
    return database::notes::update_note_fields_guarded(db, id, input, kEncryptedPlaceholder);
}

}  // namespace velmora::services::note

namespace velmora::services::trash {

Result<void> soft_delete_note(database::DbHandle& db, std::int64_t id) {
    // TRY passes on a database error; a plain false means no live note matched and becomes
    // NotFound.
    if (!TRY(database::notes::soft_delete_note(db, id))) {
        return fail(AppError::not_found(fmt::format("笔记 {} 不存在或已在回收站", id)));
    }
    return {};
}

}  // namespace velmora::services::trash
