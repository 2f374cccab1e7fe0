// The note-row writes of a sync pull and of conflict resolution: notes found
// and created by their cross-device identity, the remote's flags, type,
// times and tags taken over, and encrypted notes stored as opaque blobs.
// Each write has two forms: one that locks the connection for its own
// statements (never to be called while the caller holds the lock), and one
// on a connection the caller holds, so that the writes of one note can share
// one transaction. The locking form is the held form under a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::database {

// Whether a write of several statements on a held connection is undone
// alone when one of them fails (a savepoint of its own), or is part of a
// unit of the caller's that is undone as a whole.
enum class WriteUnit { Own, Callers };

}  // namespace velmora::database

namespace velmora::database::notes {

// The placeholder content of an encrypted note; its text is the blob.
inline constexpr std::string_view kEncryptedPlaceholder = "🔒 已加密";

// A new note with the given identity; daily_date is kept only for a daily
// note. Other columns take their defaults. The note as stored. The texts are
// the caller's, read where they lie (a pulled body may be large).
struct SyncNoteInput {
    std::optional<std::int64_t> folder_id;
    std::string_view title;
    std::string_view content;
    std::string_view stable_id;
    bool is_daily = false;
    std::optional<std::string> daily_date;
    bool is_hidden = false;
};
Result<Note> insert_note_from_sync(DbHandle& db, const SyncNoteInput& input);
Result<Note> insert_note_from_sync(Connection& conn, const SyncNoteInput& input);

// A pulled note in one statement: the new note of insert_note_from_sync with
// its type (and the search text the type gives), the remote times and the
// time of its last move to a folder already set; a missing updated or
// created time is now. The new note's id.
struct PulledNoteMeta {
    std::string_view note_type = "markdown";
    std::optional<std::string_view> updated_at;
    std::optional<std::string_view> created_at;
    std::optional<std::string_view> folder_moved_at;
    // The count pulled_word_count gives, when the caller has it (the insert
    // trigger writes it otherwise).
    std::optional<std::int64_t> word_count;
    // The SHA-256 hex digest of the content, when the caller has it already.
    std::optional<std::string_view> content_hash;
    // normalize_title of the title, when the caller has it already.
    std::optional<std::string_view> title_normalized;
};
Result<std::int64_t> insert_pulled_note(Connection& conn, const SyncNoteInput& input,
                                        const PulledNoteMeta& meta);

// The title, content and folder a pull writes over a note, read where the
// caller keeps them.
struct SyncNoteFields {
    std::string_view title;
    std::string_view content;
    std::optional<std::int64_t> folder_id;
};

// Title, content, folder and their derived columns, with updated_at set to
// the given time (not now); flags and the trash state are left alone.
// NotFound "笔记 {id} 不存在" when no row has the id. Nothing is read back: a
// pull has the text already, and a large one would be copied for nothing.
Result<void> overwrite_note_from_sync(DbHandle& db, std::int64_t id, const SyncNoteFields& input,
                                      std::string_view updated_at);
Result<void> overwrite_note_from_sync(Connection& conn, std::int64_t id,
                                      const SyncNoteFields& input, std::string_view updated_at);

// note_type and search_text as given.
Result<void> set_note_type(DbHandle& db, std::int64_t id, std::string_view note_type,
                           const std::optional<std::string>& search_text);
Result<void> set_note_type(Connection& conn, std::int64_t id, std::string_view note_type,
                           const std::optional<std::string>& search_text);

// A whiteboard's search text is its scene's text (empty when the content is
// no valid scene); every other type has none.
Result<void> apply_note_type(DbHandle& db, std::int64_t id, std::string_view note_type,
                             std::string_view content);
Result<void> apply_note_type(Connection& conn, std::int64_t id, std::string_view note_type,
                             std::string_view content);

// updated_at, and created_at when given.
Result<void> set_note_timestamps(DbHandle& db, std::int64_t id, std::string_view updated_at,
                                 const std::optional<std::string>& created_at);
Result<void> set_note_timestamps(Connection& conn, std::int64_t id, std::string_view updated_at,
                                 const std::optional<std::string>& created_at);

// The remote's daily flag on an existing note: a remote non-daily clears
// the local flag; a remote daily marks the note daily for its date unless
// another live daily note holds that date (then it is only logged).
Result<void> align_daily_flag(DbHandle& db, std::int64_t id, bool remote_daily,
                              const std::optional<std::string>& remote_date);
Result<void> align_daily_flag(Connection& conn, std::int64_t id, bool remote_daily,
                              const std::optional<std::string>& remote_date);

// Sets is_hidden; a note is never un-hidden by the remote.
Result<void> mark_hidden(DbHandle& db, std::int64_t id);
Result<void> mark_hidden(Connection& conn, std::int64_t id);

// folder_moved_at as given (NULL when none).
Result<void> set_folder_moved_at(DbHandle& db, std::int64_t id,
                                 const std::optional<std::string>& moved_at);
Result<void> set_folder_moved_at(Connection& conn, std::int64_t id,
                                 const std::optional<std::string>& moved_at);

// Creates or rewrites, by stable_uuid, an encrypted note holding `blob`
// (title, placeholder content, folder, hash of the blob). An existing note,
// also one in the trash, is restored and touched. The note id.
Result<std::int64_t> write_encrypted_note_from_sync(DbHandle& db, std::string_view stable_id,
                                                    std::string_view title,
                                                    std::optional<std::int64_t> folder_id,
                                                    std::span<const std::uint8_t> blob);
Result<std::int64_t> write_encrypted_note_from_sync(Connection& conn, std::string_view stable_id,
                                                    std::string_view title,
                                                    std::optional<std::int64_t> folder_id,
                                                    std::span<const std::uint8_t> blob);

// The word count the insert trigger stores for a new plain note of this
// type and content (of a whiteboard, its scene's search text), computed
// where the caller likes, for insert_pulled_note to store.
std::int64_t pulled_word_count(std::string_view note_type, std::string_view content);

// The work the note insert triggers do for every new row (its full-text
// entry, its word count and its line in the side index's log), done once
// for the notes one transaction inserts: each statement of a transaction
// that could need undoing makes the full-text index write out what it holds
// in memory, so row by row a batch of n new notes costs n small index
// segments and their merging, where one statement at the end costs one; a
// word count handed in with the row costs the writer nothing; and an insert
// that fires no trigger needs no statement journal (a copy of every page it
// touches). While it is active the triggers are dropped inside the
// transaction (no other connection ever sees them missing: the transaction
// ends with them back, or rolls back). Each is
// deferred only when it is the trigger this program creates; others run as
// usual. Rows inserted meanwhile must not have their id, title, content or
// search text changed, nor be deleted, before finish(): the update trigger
// would remove index entries that are not there yet, and log old text for
// a note the log should show as new.
class DeferredNoteIndexing {
  public:
    // Inside the caller's write transaction. Never fails: a trigger that
    // cannot be taken out runs as usual.
    static DeferredNoteIndexing begin(Connection& conn);

    // The row was inserted with the word count pulled_word_count gives.
    void counted(std::int64_t id);
    // Writes what the triggers would have written for the rows inserted
    // since begin() and puts them back; the transaction must not commit
    // when it fails.
    Result<void> finish();

  private:
    explicit DeferredNoteIndexing(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
    std::int64_t max_id_before_ = 0;
    std::optional<std::string> full_text_trigger_;
    std::optional<std::string> word_count_trigger_;
    std::optional<std::string> cjk_log_trigger_;
    std::unordered_set<std::int64_t> counted_;
};

}  // namespace velmora::database::notes

namespace velmora::database::tags {

// Replaces the note's tags by `names` (trimmed, empty ones dropped, the first
// of equal ones kept), creating missing tags, in one transaction (on a held
// connection a savepoint inside the caller's transaction, or none when the
// caller's unit holds it).
Result<void> set_note_tags(DbHandle& db, std::int64_t note_id, std::span<const std::string> names);
Result<void> set_note_tags(Connection& conn, std::int64_t note_id,
                           std::span<const std::string> names, WriteUnit unit = WriteUnit::Own);

}  // namespace velmora::database::tags
