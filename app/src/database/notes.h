// Note rows: the one way a note is read into the Note record, and the two
// updates that rewrite a note's text while keeping its derived columns
// (content_hash, title_normalized) in step. The word count and the full-text
// index follow the text through the table's triggers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::util {
class JsonText;
}

namespace velmora::database::notes {

// A note as the UI sees it; fields in the order of the UI's record.
struct Note {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    std::optional<std::int64_t> folder_id;
    bool is_daily = false;
    std::optional<std::string> daily_date;  // "YYYY-MM-DD"
    bool is_pinned = false;
    bool is_hidden = false;
    bool is_encrypted = false;  // content then holds a placeholder, not the text
    bool is_scratch = false;
    std::int64_t word_count = 0;
    std::string created_at;  // local time "YYYY-MM-DD HH:MM:SS"
    std::string updated_at;
    std::optional<std::string> source_file_path;
    std::optional<std::string> source_file_type;
    std::int64_t sort_order = 0;
    std::string note_type;  // "markdown" or "whiteboard"

    bool operator==(const Note&) const = default;
};

// The fields of a note a caller creates or rewrites.
struct NoteInput {
    std::string title;
    std::string content;
    std::optional<std::int64_t> folder_id;
};

// Null for absent optionals.
nlohmann::ordered_json to_json(const Note& note);
// The same object written as JSON text, without a tree: a note's content
// can run to 100 MB, which a tree would copy once more before its text is
// written. The text is to_json(note)'s answer text, byte for byte.
void write_json(util::JsonText& out, const Note& note);
std::string to_json_text(const Note& note);
// The members alone, inside an object the caller opened (a record that
// extends the note with fields of its own).
void write_json_members(util::JsonText& out, const Note& note);
// About the bytes of that text, for reserving them at once: the texts, a
// sixteenth more for their escapes, and the keys, numbers and flags.
std::size_t json_text_bytes(const Note& note);

// NotFound "笔记 {id} 不存在": the error for a note id that names no usable note.
AppError note_not_found(std::int64_t id);

// Reads the note with `id` whatever its state (deleted, hidden, scratch and
// encrypted notes included). For callers that already hold the connection
// lock. A missing row is Error::no_rows(); a cell that cannot be converted
// (invalid UTF-8, a flag outside the 32-bit range) is an error too.
vl_core::sql::Result<Note> get_note_on_conn(Connection& conn, std::int64_t id);

// Locks the connection for one read. Only a poisoned lock or a statement
// that cannot be prepared is an error; a missing or unreadable row gives
// none, so callers treat both alike.
Result<std::optional<Note>> get_note(DbHandle& db, std::int64_t id);

// Inserts a note from the input with its derived columns and a new stable
// identifier, last in its folder's manual order (the largest sort_order of
// the folder's live notes plus 1000; 0 in an empty folder; notes without a
// folder count as one folder), and returns it as stored. No title rule.
Result<Note> create_note(DbHandle& db, const NoteInput& input);

// Replaces the content (and its hash) and touches updated_at; the title is
// left alone. NotFound "笔记 {id} 不存在" when no such row exists.
Result<void> update_note_content(DbHandle& db, std::int64_t id, std::string_view content);

// Rewrites title, content and folder with their derived columns, then reads
// the row back under the same lock hold.
Result<Note> update_note_fields(DbHandle& db, std::int64_t id, const NoteInput& input);

// create_note and update_note_fields on a connection the caller holds (a
// note written together with rows of its own in one transaction).
Result<Note> create_note_on_conn(Connection& conn, const NoteInput& input);
Result<Note> update_note_fields_on_conn(Connection& conn, std::int64_t id, const NoteInput& input);

// create_note's insert for many notes on a connection the caller holds: one
// prepared statement, and no row read back. Lives no longer than the hold.
class NoteInserter {
  public:
    static Result<NoteInserter> prepare(Connection& conn);
    // The new note's id.
    Result<std::int64_t> insert(const NoteInput& input);

  private:
    NoteInserter(Connection& conn, vl_core::sql::Statement stmt)
        : conn_(&conn), stmt_(std::move(stmt)) {}
    Connection* conn_;
    vl_core::sql::Statement stmt_;
};

// Moves a live note to the trash (is_deleted = 1, deleted_at = now, local
// time). True when a row changed; false for a note already in the trash or
// an id that names no note.
Result<bool> soft_delete_note(DbHandle& db, std::int64_t id);

// The number of rows of the notes table: notes in the trash, hidden and
// scratch notes included.
Result<std::int64_t> count_notes(DbHandle& db);

// The number of notes not in the trash (hidden, daily, scratch and
// encrypted ones count).
Result<std::int64_t> count_live_notes(DbHandle& db);

// The id of the note whose stable_uuid is `uuid` (notes in the trash found
// too); none when no note carries it.
Result<std::optional<std::int64_t>> find_note_id_by_uuid(DbHandle& db, std::string_view uuid);
Result<std::optional<std::int64_t>> find_note_id_by_uuid(Connection& conn, std::string_view uuid);

}  // namespace velmora::database::notes
