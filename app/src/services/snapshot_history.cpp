/*
 * Carries out the history actions a user asks for: keeping a version by hand and restoring one.
 * Both take the current text from current_snapshot_content and write through the snapshot
 * functions, which also prune the series. A restore validates the version and the note, opens the
 * content, keeps the present text, and only then overwrites the note.
 */
#include "services/snapshot_history.h"

#include <fmt/format.h>

#include "database/notes.h"
#include "database/snapshots.h"
#include "services/snapshot.h"
#include "services/snapshot_seal.h"
#include "util/hash.h"

namespace velmora::services::snapshot {

using database::DbHandle;

Result<bool> create_manual_snapshot(DbHandle& db, std::int64_t note_id) {
    auto text = current_snapshot_content(db, note_id);
    if (!text) return fail(AppError::invalid_input("这条笔记当前内容为空或已加密，无法存档"));
    if (text->size() > kMaxSnapshotBytes) {
        return fail(AppError::invalid_input(fmt::format("内容 {} MB 超过单份存档上限 {} MB",
                                                        text->size() / 1048576,
                                                        kMaxSnapshotBytes / 1048576)));
    }
    // A failed lookup only loses the duplicate check.
    auto latest = latest_snapshot_info(db, note_id, std::nullopt);
    // Only the newest version is compared. After texts A, B and A again, the newest holds B, so A
    // is stored a second time.
    if (latest && *latest && (*latest)->content_hash == util::sha256_hex(*text)) return false;
    // False would tell the user the text is kept already.
    TRY(write_snapshot(db, note_id, *text, "manual", std::nullopt));
    return true;
}

void snapshot_before_restore(DbHandle& db, std::int64_t note_id) {
    auto text = current_snapshot_content(db, note_id);
    if (!text || text->size() > kMaxSnapshotBytes) return;
    // The result is dropped on purpose of the flow: a restore continues even when this version
    // could not be written.
    insert_snapshot(db, note_id, *text, "before_restore", std::nullopt);
}

Result<database::notes::Note> restore_note_snapshot(DbHandle& db, const state::VaultKeySlot& slot,
                                                    std::int64_t note_id,
                                                    std::int64_t snapshot_id) {
    auto version = TRY(database::snapshots::get_snapshot(db, snapshot_id));
    if (!version) {
        return fail(AppError::not_found(fmt::format("历史版本 {} 不存在", snapshot_id)));
    }
    // Snapshot ids are looked up without regard to the note, so the pairing is checked here before
    // anything is written.
    if (version->note_id != note_id) {
        return fail(AppError::invalid_input("该历史版本不属于这条笔记"));
    }
    auto note = TRY(database::notes::get_note(db, note_id));
    if (!note) return fail(database::notes::note_not_found(note_id));
    if (note->note_type == "whiteboard") {
        return fail(AppError::invalid_input("白板请在白板页恢复历史版本"));
    }
    if (note->is_encrypted) return fail(AppError::invalid_input("加密笔记暂不支持恢复历史版本"));

    // The content must be in memory before the current text is kept. With 30 versions stored, that
    // insert makes 31 and the prune may delete the very version being restored. A failed opening
    // also stops here, with nothing written.
    auto content = TRY(open_version_content(slot, version->content, version->byte_size));
    snapshot_before_restore(db, note_id);
    database::notes::NoteInput input{note->title, std::move(content), note->folder_id};
    return database::notes::update_note_fields(db, note_id, input);
}

}  // namespace velmora::services::snapshot
