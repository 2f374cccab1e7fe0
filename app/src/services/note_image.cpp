/*
 * Answers whether a note is encrypted, and reads and saves single image files accordingly. Saving
 * goes through note_files, which asks is_note_encrypted and then seals or not; reading never asks
 * the database and goes by the file name alone. An image therefore stays readable in whichever
 * form it has, even when the note's flag says otherwise.
 */
#include "services/note_image.h"

#include "crypto/vault.h"
#include "database/notes.h"
#include "services/image.h"
#include "services/image_crypt.h"
#include "services/note_files.h"
#include "util/byte_view.h"
#include "util/file_write.h"

namespace velmora::database::notes {

Result<bool> is_note_encrypted(DbHandle& db, std::int64_t id) {
    auto missing = [id] { return note_not_found(id); };
    auto guard = lock_conn(db);
    // A lock that cannot be had is reported as a missing note, like a failed query below, so
    // callers have one error to handle and never take a failure for "not encrypted".
    if (!guard) return fail(missing());
    auto flag = (*guard)->query_value<bool>(
        "SELECT is_encrypted FROM notes WHERE id = ?1 AND is_deleted = 0", id);
    if (!flag) return fail(missing());
    return *flag;
}

}  // namespace velmora::database::notes

namespace velmora::services::image {

namespace fs = std::filesystem;

fs::path note_images_dir(const fs::path& data_dir, std::int64_t note_id) {
    return images_dir(data_dir) / std::to_string(note_id);
}

Result<std::string> read_image_bytes(const state::VaultKeySlot& slot, const fs::path& path) {
    auto bytes = TRY(util::read_file(path));
    // Plain files return before the vault slot is touched, so they can be read while the vault is
    // locked.
    if (!path.filename().string().ends_with(kSealedImageSuffix)) return bytes;
    auto plain = TRY(crypto::vault_decrypt(slot, util::byte_view(bytes)));
    return std::string(plain.begin(), plain.end());
}

Result<std::optional<std::string>> read_image_bytes_at_most(const state::VaultKeySlot& slot,
                                                            const fs::path& path,
                                                            std::uint64_t limit) {
    auto bytes = TRY(util::read_file_at_most(path, limit));
    // An empty result must leave here, before `bytes` is dereferenced below. The limit was applied
    // to the bytes on disk, not to the unsealed image.
    if (!bytes || !path.filename().string().ends_with(kSealedImageSuffix)) return bytes;
    auto plain = TRY(crypto::vault_decrypt(slot, util::byte_view(*bytes)));
    return std::optional<std::string>(std::string(plain.begin(), plain.end()));
}

Result<fs::path> save_note_image(database::DbHandle& db, const state::VaultKeySlot& slot,
                                 const fs::path& data_dir, std::int64_t note_id,
                                 std::string_view file_name, std::string_view bytes) {
    return note_files::store_bytes(db, slot, data_dir, note_files::Kind::Image, note_id, file_name,
                                   util::byte_view(bytes));
}

}  // namespace velmora::services::image
