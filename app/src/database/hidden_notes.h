// Hidden notes: the flag that takes a note out of every ordinary view, and
// the two reads of the hidden-notes view. None of them asks for the PIN;
// the UI shows the view only after verify_hidden_pin succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "database/mod.h"
#include "database/note_lists.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::database::hidden_notes {

// Sets or clears is_hidden of a live note and touches updated_at (hiding
// counts as an edit). NotFound "笔记 {id} 不存在" for a trashed or missing note.
Result<void> set_note_hidden(DbHandle& db, std::int64_t id, bool hidden);

// Which hidden notes a page shows: outside any folder, in one folder (not
// its subfolders), or all of them.
struct HiddenScope {
    bool uncategorized = false;  // wins over folder_id
    std::optional<std::int64_t> folder_id;
};

// One page of the live hidden notes in the scope, newest change first;
// scratch and daily notes included. Count and page under one lock hold.
Result<notes::PageResult<notes::Note>> list_hidden_notes(DbHandle& db, const HiddenScope& scope,
                                                         notes::Paging paging);

// The distinct folders of the live hidden notes: none (outside any folder)
// first when present, then the folder ids ascending.
Result<std::vector<std::optional<std::int64_t>>> list_hidden_folder_ids(DbHandle& db);

}  // namespace velmora::database::hidden_notes
