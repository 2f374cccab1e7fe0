// The version history as the user drives it: a version taken by hand, the
// version kept just before a restore (so that a restore can be undone), and
// the restore of a note's own text from one of its versions.
#pragma once

#include <cstdint>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::services::snapshot {

// Largest content a version may hold, in bytes.
inline constexpr std::size_t kMaxSnapshotBytes = 4194304;

// A "manual" version of the note's own text. InvalidInput when the note has
// no text to keep (missing, encrypted, blank) or the text is over the limit;
// false without writing when the newest version already holds this text;
// the insert's failure (a full disk, a read-only database) when it could
// not be written.
Result<bool> create_manual_snapshot(database::DbHandle& db, std::int64_t note_id);

// A "before_restore" version of the note's own text, when it has one within
// the limit; no window, no comparison. Failures are only logged.
void snapshot_before_restore(database::DbHandle& db, std::int64_t note_id);

// Puts the version's content back as the note's text (title and folder stay)
// after keeping the current text; whiteboards and encrypted notes are
// refused. A sealed version is opened with the vault key. Answers the note
// as stored afterwards.
Result<database::notes::Note> restore_note_snapshot(database::DbHandle& db,
                                                    const state::VaultKeySlot& slot,
                                                    std::int64_t note_id, std::int64_t snapshot_id);

}  // namespace velmora::services::snapshot
