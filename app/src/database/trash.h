// The trash's rows: moving many notes to the trash at once, the trash list,
// restoring, deleting trashed rows for good and picking the rows that the
// automatic purge has made due. A note in the trash is a row of `notes` with
// is_deleted = 1 and the moment of its deletion in deleted_at; every other
// column, its folder included, stays as it was. Each function takes the
// connection lock itself, once per statement unless it says otherwise; none
// may be called while the caller holds it. Only rows with is_deleted = 1 are
// ever deleted, so a live note can never go for good.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/note_lists.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::database::trash {

// A note of the trash list: the note record followed by deleted_at.
struct TrashItem {
    notes::Note note;
    std::optional<std::string> deleted_at;
};

// The seventeen fields of the note, then "deleted_at" (null when unset).
nlohmann::ordered_json to_json(const TrashItem& item);
// The same object as JSON text, written without a tree (notes::write_json).
void write_json(util::JsonText& out, const TrashItem& item);
std::size_t json_text_bytes(const TrashItem& item);

// Moves the listed live notes to the trash in one statement; the number of
// rows it changed (ids already in the trash, unknown ids and repeats are not
// counted). An empty list answers 0 without touching the database.
Result<std::int64_t> trash_notes_batch(DbHandle& db, std::span<const std::int64_t> ids);

// Moves every live note to the trash (hidden, scratch, daily and encrypted
// notes alike); the number of rows changed.
Result<std::int64_t> trash_all_notes(DbHandle& db);

// One page of the trash, newest deletion first, with the number of trashed
// notes; both read under one lock hold.
Result<notes::PageResult<TrashItem>> list_trash(DbHandle& db, notes::Paging paging);

// Takes a trashed note out of the trash. None when no trashed note has the
// id; otherwise whether the note sits in a folder (a note whose folder was
// deleted meanwhile comes back at the top level). A failed read of the
// folder counts as no folder; only the restoring statement's failure is an
// error.
Result<std::optional<bool>> restore_note(DbHandle& db, std::int64_t id);

struct RestoreBatchResult {
    std::uint64_t restored = 0;  // notes taken out of the trash
    std::uint64_t to_root = 0;   // of those, the ones that came back without a folder
};

// Keys "restored", "toRoot".
nlohmann::ordered_json to_json(const RestoreBatchResult& result);

// restore_note for each id in list order, skipping ids not in the trash. The
// first failing restore ends it; notes restored before stay restored.
Result<RestoreBatchResult> restore_notes_batch(DbHandle& db, std::span<const std::int64_t> ids);

// A row deleted for good, with the source path it had stored.
struct DeletedNote {
    std::int64_t id = 0;
    std::optional<std::string> source_file_path;
};

// Reads the note's stored source path (a failed read counts as none), then
// deletes the row when it is in the trash. None when no trashed row had the
// id. The two statements take the lock one after the other.
Result<std::optional<DeletedNote>> delete_trashed_note(DbHandle& db, std::int64_t id);

struct EmptiedTrash {
    std::int64_t rows_deleted = 0;
    std::vector<DeletedNote> notes;  // the rows listed before the delete
};

// Lists every trashed row with its source path and deletes them all, under
// one lock hold, so that the rows listed are exactly the rows deleted.
Result<EmptiedTrash> empty_trash(DbHandle& db);

// The trashed notes that have lain in the trash `days` days, counted from
// the later of their deleted_at and `since` (a row without deleted_at counts
// from `since`), at the moment `now`. Times are local "YYYY-MM-DD HH:MM:SS".
Result<std::vector<std::int64_t>> select_due_notes(DbHandle& db, std::uint32_t days,
                                                   std::string_view since, std::string_view now);

}  // namespace velmora::database::trash
