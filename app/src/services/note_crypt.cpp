#include "services/note_crypt.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "crypto/vault.h"
#include "database/encrypted_notes.h"
#include "database/full_text.h"
#include "database/notes.h"
#include "services/image_crypt.h"
#include "services/note.h"
#include "services/snapshot_seal.h"
#include "services/whiteboard.h"
#include "vl_core/log.h"

namespace velmora::services::note {

namespace {

using database::Connection;
namespace log = vl_core::log;

AppError note_missing(std::int64_t id) {
    return AppError::not_found(fmt::format("笔记 {} 不存在", id));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<bool> try_truncate_wal(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    return database::truncate_wal(guard.conn());
}

void truncate_wal(state::AppState& state, std::int64_t id) {
    auto done = try_truncate_wal(*state.db);
    if (!done) {
        log::warn(kLogTarget, "笔记 {} 加密后清空 -wal 失败: {}", id, done.error().display());
    } else if (!*done) {
        log::warn(kLogTarget, "笔记 {} 加密后未能清空 -wal：其他连接仍在读写，旧页面暂留其中", id);
    }
}

// Every full-text table of the file lets go of the note's old words. The
// row's transaction has replaced its entries (the triggers in notes_fts, the
// log worked off in the side index, which also drops the log's copy of the
// old text); each merge then removes the old entries, this note's and any
// other removed row's, from every older segment. Each merge is a transaction
// of its own with the lock taken for it alone: the two together take
// seconds on a large file, and neither the program's other commands nor
// another process's writers wait for both at once.
Result<void> scrub_full_text(state::AppState& state, std::int64_t id) {
    const auto started = std::chrono::steady_clock::now();
    {
        auto guard = TRY(database::lock_conn(*state.db));
        TRY(database::full_text::merge_all_segments(guard.conn()));
    }
    {
        auto guard = TRY(database::lock_conn(*state.db));
        TRY(database::full_text::merge_side_index(guard.conn()));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    log::debug(kLogTarget, "笔记 {} 的旧文字已从全文索引清除，合并用时 {} ms", id, took.count());
    return {};
}

// After the note is sealed for good: the index merges, then the log of
// old pages cut. A failed merge leaves the note encrypted but its old words
// in the index's pages, which the answer must say.
Result<void> leave_no_trace(state::AppState& state, std::int64_t id) {
    if (auto scrubbed = scrub_full_text(state, id); !scrubbed) {
        auto reason = scrubbed.error().display();
        log::error(kLogTarget, "笔记 {} 已加密，清除全文索引中的旧文字失败：{}", id, reason);
        return fail(
            AppError::custom(fmt::format("笔记已加密，但清除全文索引中的旧文字失败：{}", reason)));
    }
    truncate_wal(state, id);
    return {};
}

enum class Seal { Close, Open };

// The copy of the content an old migration kept from the HTML era
// (content_html) is the note's text as well: it is sealed with the row and
// opened with it. A copy is told apart by the marker alone: a plain copy is
// HTML and never starts with it.
Result<void> reseal_html_copy(Connection& conn, const state::VaultKeySlot& slot, std::int64_t id,
                              Seal direction) {
    auto copy = TRY(conn.query_optional<std::optional<crypto::Bytes>>(
        "SELECT content_html FROM notes WHERE id = ?1", id));
    if (!copy || !*copy) return {};
    std::string_view stored(reinterpret_cast<const char*>((*copy)->data()), (*copy)->size());
    const bool sealed = crypto::has_vault_sealed_marker(stored);
    std::string replaced;
    if (direction == Seal::Close) {
        if (sealed) return {};
        replaced = TRY(crypto::seal_text_with_vault_key(slot, stored));
    } else {
        if (!sealed) return {};
        auto plain = TRY(crypto::open_vault_sealed_text(slot, stored));
        replaced.assign(plain.begin(), plain.end());
    }
    TRY(conn.execute("UPDATE notes SET content_html = ?1 WHERE id = ?2", std::string_view(replaced),
                     id));
    return {};
}

// A whiteboard's scene words for search, drawn again from its plain scene;
// none for any other note.
Result<std::optional<std::string>> scene_words(Connection& conn, std::int64_t id,
                                               std::string_view plain) {
    auto type =
        TRY(conn.query_optional<std::string>("SELECT note_type FROM notes WHERE id = ?1", id));
    if (type != "whiteboard") return std::optional<std::string>{};
    auto scene = whiteboard::validate_scene(plain);
    return std::optional<std::string>{scene ? whiteboard::scene_search_text(*scene) : ""};
}

// The log keeps the page images written before the note was sealed; it is
// cut to zero bytes once the sealing is in the file. Readers of other
// connections may hold it past the busy timeout: the next checkpoint that
// finishes overwrites it then.
}  // namespace

Result<void> mark_note_encrypted(state::AppState& state, std::int64_t id,
                                 std::span<const std::uint8_t> sealed) {
    auto guard = TRY(database::lock_conn(*state.db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "mark_note_encrypted"));
    // A whiteboard's search text holds its scene words: emptied with the
    // scene, so that its body in the index is nothing rather than the words.
    auto changed = TRY(
        conn.execute("UPDATE notes SET is_encrypted = 1, encrypted_blob = ?1, content = ?2, "
                     "search_text = CASE WHEN search_text IS NULL THEN NULL ELSE '' END, "
                     "updated_at = datetime('now', 'localtime') WHERE id = ?3 AND is_deleted = 0",
                     vl_core::sql::Blob{sealed}, kEncryptedPlaceholder, id));
    if (changed == 0) return fail(note_missing(id));
    TRY(reseal_html_copy(conn, state.vault_key, id, Seal::Close));
    TRY(snapshot::seal_note_versions(conn, state.vault_key, id));
    TRY(database::full_text::work_off_side_log(conn));
    TRY(transaction.commit());
    return {};
}

Result<void> update_encryption_state(state::AppState& state, std::int64_t id,
                                     std::string_view plain) {
    auto guard = TRY(database::lock_conn(*state.db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "update_encryption_state"));
    auto words = TRY(scene_words(conn, id, plain));
    auto changed = TRY(
        conn.execute("UPDATE notes SET is_encrypted = 0, encrypted_blob = NULL, content = ?1, "
                     "search_text = COALESCE(?2, search_text), "
                     "updated_at = datetime('now', 'localtime') WHERE id = ?3 AND is_deleted = 0",
                     plain, words, id));
    if (changed == 0) return fail(note_missing(id));
    TRY(reseal_html_copy(conn, state.vault_key, id, Seal::Open));
    TRY(snapshot::unseal_note_versions(conn, state.vault_key, id));
    TRY(transaction.commit());
    return {};
}

Result<std::string> decrypt_note_content(state::AppState& state, std::int64_t id) {
    auto blob = TRY(database::notes::get_encrypted_blob(*state.db, id));
    if (!blob) return fail(AppError::not_found(fmt::format("笔记 {} 未加密或不存在", id)));
    return crypto::text_from_opened(TRY(crypto::vault_decrypt(state.vault_key, *blob)));
}

Result<void> encrypt_note(state::AppState& state, std::int64_t id) {
    auto note = TRY(database::notes::get_note(*state.db, id));
    if (!note) return fail(note_missing(id));
    if (note->is_encrypted) return fail(AppError::custom("笔记已经处于加密态"));

    auto sealed = TRY(crypto::encrypt_with_vault_key(state.vault_key, bytes_of(note->content)));
    TRY(mark_note_encrypted(state, id, sealed));

    auto migrated = image::encrypt_note_images(state.data_dir, state.vault_key, id,
                                               image::CryptDirection::Encrypt);
    if (!migrated) {
        auto reason = migrated.error().display();
        log::error(kLogTarget, "笔记 {} 图片加密迁移失败，回滚 DB 加密：{}", id, reason);
        TRY(update_encryption_state(state, id, note->content));
        return fail(AppError::custom(fmt::format("图片加密迁移失败：{}", reason)));
    }
    return leave_no_trace(state, id);
}

Result<void> disable_note_encrypt(state::AppState& state, std::int64_t id) {
    auto plain = TRY(decrypt_note_content(state, id));
    auto kept = TRY(database::notes::get_encrypted_blob(*state.db, id));
    if (!kept) return fail(AppError::not_found(fmt::format("笔记 {} 未加密", id)));
    TRY(update_encryption_state(state, id, plain));

    auto migrated = image::encrypt_note_images(state.data_dir, state.vault_key, id,
                                               image::CryptDirection::Decrypt);
    if (!migrated) {
        auto reason = migrated.error().display();
        log::error(kLogTarget, "笔记 {} 图片解密迁移失败，回滚 DB 解密：{}", id, reason);
        TRY(mark_note_encrypted(state, id, *kept));
        TRY(leave_no_trace(state, id));
        return fail(AppError::custom(fmt::format("图片解密迁移失败：{}", reason)));
    }
    return {};
}

}  // namespace velmora::services::note
