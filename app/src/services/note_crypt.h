// Encrypted notes: the note's text sealed under the vault key in
// encrypted_blob, its content replaced by the placeholder (so lists, search
// and word counts never see the text), its images turned into sealed ".enc"
// files. Every step needs the key in the vault slot; while the vault is
// locked each operation fails with "vault 未解锁" before anything changes.
//
// Once a note is encrypted no word of it stays readable in the database
// file or its write-ahead log: its earlier versions and its pre-Markdown
// copy are sealed in place with the row, in one transaction; the full-text
// index is merged so that no older segment keeps the note's tokens; freed
// pages are zeroed (secure_delete on every writing connection) and the log
// is cut to zero bytes afterwards. Ending the encryption opens the versions
// and the copy again.
//
// The row update and the image migration are separate steps with no lock
// held across them; a failed migration puts the row back in the state it
// had, while the files migrated before the failure stay migrated (the image
// reader opens both forms).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error.h"
#include "state/app_state.h"

namespace velmora::services::note {

// Seals the row: is_encrypted = 1, the blob, the placeholder as content, no
// scene words of a whiteboard; with it the note's versions and pre-Markdown
// copy are sealed and the full-text tables take the placeholder in place of
// the note's words, all in one transaction. The old words stay in the
// indexes' older segments until encrypt_note merges them. NotFound "笔记 {id} 不存在" for a missing
// or trashed note.
Result<void> mark_note_encrypted(state::AppState& state, std::int64_t id,
                                 std::span<const std::uint8_t> sealed);

// Writes the row back in clear: is_encrypted = 0, no blob, `plain` as
// content (and a whiteboard's scene words from it); the versions and the
// pre-Markdown copy are opened again, in the same transaction. NotFound
// "笔记 {id} 不存在" for a missing or trashed note.
Result<void> update_encryption_state(state::AppState& state, std::int64_t id,
                                     std::string_view plain);

// The plain text of a live encrypted note. NotFound "笔记 {id} 未加密或不存在"
// when there is no sealed text; the vault's errors; "密文解码为 UTF-8 失败: {}"
// when the opened bytes are not UTF-8.
Result<std::string> decrypt_note_content(state::AppState& state, std::int64_t id);

// Seals a plain note's text and its images.
Result<void> encrypt_note(state::AppState& state, std::int64_t id);

// Writes an encrypted note back in clear and unseals its images.
Result<void> disable_note_encrypt(state::AppState& state, std::int64_t id);

}  // namespace velmora::services::note
