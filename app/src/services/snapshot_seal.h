// The earlier versions of an encrypted note, sealed in place. While a note is
// encrypted, the content of each of its versions (every series: its own text
// and each embedded whiteboard file) is kept in the vault-sealed text form;
// id, series, reason, time, and the byte size and hash of the plain text stay
// as they were, so lists and usage need no key. Every reader of a version's
// content opens it with the vault key, and ending the encryption puts the
// versions back in clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "database/snapshots.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::services::snapshot {

// True when a version's stored content is the sealed form: it carries the
// marker and its length differs from the plain byte size it stands for (a
// plain version's byte size is always its own length, so a plain text that
// happens to start with the marker is still read as plain).
bool is_sealed_version(std::string_view content, std::int64_t byte_size);

// The version's content in clear: a plain one as it is, a sealed one opened
// with the vault key ("vault 未解锁" while the vault is locked).
Result<std::string> open_version_content(const state::VaultKeySlot& slot, std::string_view content,
                                         std::int64_t byte_size);

// The version with that id, its content in clear, or none.
Result<std::optional<database::snapshots::NoteSnapshot>> read_snapshot(
    database::DbHandle& db, const state::VaultKeySlot& slot, std::int64_t id);

// Seals every plain version of the note, on the caller's connection and
// inside its transaction, so that a failure part way leaves all of them as
// they were. Versions already sealed stay as they are.
Result<void> seal_note_versions(database::Connection& conn, const state::VaultKeySlot& slot,
                                std::int64_t note_id);

// Puts every sealed version of the note back in clear, byte for byte; the
// same transaction rule.
Result<void> unseal_note_versions(database::Connection& conn, const state::VaultKeySlot& slot,
                                  std::int64_t note_id);

}  // namespace velmora::services::snapshot
