// Note row writes beyond create and rewrite: filing a note into a folder, the
// scratch and pin flags, the manual order inside a folder and moving many
// notes at once. Every function takes the connection lock itself; none may be
// called while the caller holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::database::notes {

// Manual order steps: a new note goes 1000 after the last of its folder and
// a reorder writes 0, 1000, 2000, ...
inline constexpr std::int64_t kSortOrderStep = 1000;

// Puts a live note into `folder_id` (none: uncategorised) and touches
// updated_at; its sort_order stays, so it lands where that value puts it
// among the new folder's notes. NotFound "笔记 {id} 不存在" for a trashed or
// missing note; a folder id that names no folder is refused by the foreign key.
Result<void> move_note_to_folder(DbHandle& db, std::int64_t id,
                                 std::optional<std::int64_t> folder_id);

// Sets or clears the scratch flag of a live note; updated_at stays.
// NotFound "笔记 {id} 不存在" for a trashed or missing note.
Result<void> set_note_scratch(DbHandle& db, std::int64_t id, bool scratch);

// Flips the pinned flag of a live note, touches updated_at and answers the
// new state, all under one lock hold. NotFound "笔记 {id} 不存在" for a
// trashed or missing note.
Result<bool> toggle_pin(DbHandle& db, std::int64_t id);

// The rewrite of update_note_fields with one more rule, checked in the same
// statement so that no encryption can slip in between: an encrypted note
// keeps its placeholder. A content other than `encrypted_placeholder` for an
// encrypted row is refused with InvalidInput "笔记已加密，请先解锁后再编辑";
// the placeholder itself goes through (a rename or a move). NotFound
// "笔记 {id} 不存在" when no row has the id; trashed notes are rewritten too.
Result<Note> update_note_fields_guarded(DbHandle& db, std::int64_t id, const NoteInput& input,
                                        std::string_view encrypted_placeholder);

// Gives the listed notes the sort_order of their position, 0, 1000, 2000, ...,
// in one transaction. Ids that name no live note are passed over but use up
// their position. updated_at stays. An empty list touches nothing.
Result<void> reorder_notes(DbHandle& db, std::span<const std::int64_t> ordered_ids);

// Moves the listed notes (trashed ones too) into `folder_id` (none:
// uncategorised) in one statement and answers the number of rows it
// changed; updated_at and sort_order stay. An empty list answers 0.
Result<std::int64_t> move_notes_batch(DbHandle& db, std::span<const std::int64_t> ids,
                                      std::optional<std::int64_t> folder_id);

}  // namespace velmora::database::notes
