#include "services/note_crypt.h"

#include <fmt/format.h>

#include <cstring>

#include "crypto/vault.h"
#include "crypto/wipe.h"
#include "database/encrypted_notes.h"
#include "database/notes.h"
#include "services/image_crypt.h"
#include "services/note.h"
#include "vl_core/log.h"

namespace velmora::services::note {

namespace {

AppError note_missing(std::int64_t id) {
    return AppError::not_found(fmt::format("笔记 {} 不存在", id));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The offset of the first byte that does not start a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF), or
// the length when all are. Note texts are large, so runs of ASCII are
// skipped sixteen bytes at a time and the common three-byte form (most CJK
// text) has a short path.
std::size_t first_invalid_utf8(std::span<const std::uint8_t> s) {
    const std::uint8_t* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        while (i + 16 <= n) {
            std::uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            if (((a | b) & 0x8080808080808080ULL) != 0) break;
            i += 16;
        }
        while (i < n && p[i] < 0x80) ++i;
        if (i == n) break;
        std::uint8_t c = p[i];
        if (c >= 0xE1 && c <= 0xEC && i + 2 < n) {
            if ((p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return i;
            i += 3;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return i;
        i += len;
    }
    return n;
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
    std::size_t bad = first_invalid_utf8(plain);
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
