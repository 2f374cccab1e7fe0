#include "services/note_crypt.h"

#include <fmt/format.h>

#include "crypto/vault.h"
#include "crypto/wipe.h"
#include "database/encrypted_notes.h"
#include "database/notes.h"
#include "services/image_crypt.h"
#include "services/note.h"
#include "vl_core/log.h"
#include "vl_core/utf8.h"

namespace velmora::services::note {

namespace {

AppError note_missing(std::int64_t id) {
    return AppError::not_found(fmt::format("笔记 {} 不存在", id));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<void> mark_note_encrypted(database::DbHandle& db, std::int64_t id,
                                 std::span<const std::uint8_t> sealed) {
    auto guard = TRY(database::lock_conn(db));
    auto changed = TRY(
        guard->execute("UPDATE notes SET is_encrypted = 1, encrypted_blob = ?1, content = ?2, "
                       "updated_at = datetime('now', 'localtime') WHERE id = ?3 AND is_deleted = 0",
                       vl_core::sql::Blob{sealed}, kEncryptedPlaceholder, id));
    if (changed == 0) return fail(note_missing(id));
    return {};
}

Result<void> update_encryption_state(database::DbHandle& db, std::int64_t id,
                                     std::string_view plain) {
    auto guard = TRY(database::lock_conn(db));
    auto changed = TRY(
        guard->execute("UPDATE notes SET is_encrypted = 0, encrypted_blob = NULL, content = ?1, "
                       "updated_at = datetime('now', 'localtime') WHERE id = ?2 AND is_deleted = 0",
                       plain, id));
    if (changed == 0) return fail(note_missing(id));
    return {};
}

Result<std::string> decrypt_note_content(state::AppState& state, std::int64_t id) {
    auto blob = TRY(database::notes::get_encrypted_blob(*state.db, id));
    if (!blob) return fail(AppError::not_found(fmt::format("笔记 {} 未加密或不存在", id)));
    auto plain = TRY(crypto::vault_decrypt(state.vault_key, *blob));
    std::size_t bad = vl_core::utf8::first_invalid(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (bad != plain.size()) {
        crypto::wipe(plain);
        return fail(AppError::custom(
            fmt::format("密文解码为 UTF-8 失败: invalid UTF-8 sequence at byte {}", bad)));
    }
    std::string text(reinterpret_cast<const char*>(plain.data()), plain.size());
    crypto::wipe(plain);
    return text;
}

Result<void> encrypt_note(state::AppState& state, std::int64_t id) {
    auto note = TRY(database::notes::get_note(*state.db, id));
    if (!note) return fail(note_missing(id));
    if (note->is_encrypted) return fail(AppError::custom("笔记已经处于加密态"));

    auto sealed = TRY(crypto::encrypt_with_vault_key(state.vault_key, bytes_of(note->content)));
    TRY(mark_note_encrypted(*state.db, id, sealed));

    auto migrated = image::encrypt_note_images(state.data_dir, state.vault_key, id,
                                               image::CryptDirection::Encrypt);
    if (!migrated) {
        auto reason = migrated.error().display();
        vl_core::log::error(kLogTarget, "笔记 {} 图片加密迁移失败，回滚 DB 加密：{}", id, reason);
        TRY(update_encryption_state(*state.db, id, note->content));
        return fail(AppError::custom(fmt::format("图片加密迁移失败：{}", reason)));
    }
    return {};
}

Result<void> disable_note_encrypt(state::AppState& state, std::int64_t id) {
    auto plain = TRY(decrypt_note_content(state, id));
    auto kept = TRY(database::notes::get_encrypted_blob(*state.db, id));
    if (!kept) return fail(AppError::not_found(fmt::format("笔记 {} 未加密", id)));
    TRY(update_encryption_state(*state.db, id, plain));

    auto migrated = image::encrypt_note_images(state.data_dir, state.vault_key, id,
                                               image::CryptDirection::Decrypt);
    if (!migrated) {
        auto reason = migrated.error().display();
        vl_core::log::error(kLogTarget, "笔记 {} 图片解密迁移失败，回滚 DB 解密：{}", id, reason);
        TRY(mark_note_encrypted(*state.db, id, *kept));
        return fail(AppError::custom(fmt::format("图片解密迁移失败：{}", reason)));
    }
    return {};
}

}  // namespace velmora::services::note
