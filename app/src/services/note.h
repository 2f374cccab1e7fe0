// Creating and rewriting notes on behalf of the user: the title rule, the
// automatic version kept before a rewrite, and the refusal to store plain
// text in an encrypted note. Import, web clipping, templates and the note
// commands go through here; writers that apply no title rule call the note
// rows (database/notes.h) directly.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::services::note {

inline constexpr const char* kLogTarget = "velmora_lib::services::note";

// What `content` holds while a note is encrypted; the text itself is sealed
// in encrypted_blob. Stored rows depend on it: it must never change.
inline constexpr std::string_view kEncryptedPlaceholder = "🔒 已加密内容——请解锁后查看";

// The title rule, then the insert. InvalidInput "笔记标题不能为空" when the
// title is empty after trimming Unicode white space (it is stored untrimmed).
Result<database::notes::Note> create_note(database::DbHandle& db,
                                          const database::notes::NoteInput& input);

// The title rule, an automatic snapshot of the text being replaced, then the
// rewrite of title, content and folder (an input without a folder takes the
// note out of its folder; a trashed note is rewritten and stays trashed).
// An encrypted note accepts only its placeholder as content (a rename or a
// move); other text is refused with InvalidInput "笔记已加密，请先解锁后再编辑".
// NotFound "笔记 {id} 不存在" when no row has the id.
Result<database::notes::Note> update_note(database::DbHandle& db, std::int64_t id,
                                          const database::notes::NoteInput& input);

}  // namespace velmora::services::note

namespace velmora::services::trash {

// Moves a live note to the trash; nothing else of the row changes. NotFound
// "笔记 {id} 不存在或已在回收站" when no live note has the id.
Result<void> soft_delete_note(database::DbHandle& db, std::int64_t id);

}  // namespace velmora::services::trash
