/*
 * Tells sealed versions from plain ones, opens them for readers, and converts all versions of a
 * note in either direction. No flag is stored: the state is worked out from the content and
 * byte_size, so the conversion rewrites the content and leaves byte_size alone. Readers get an
 * opened copy while the row stays sealed.
 */
#include "services/snapshot_seal.h"

#include <tuple>
#include <vector>

#include "crypto/vault.h"

namespace velmora::services::snapshot {

using database::Connection;

bool is_sealed_version(std::string_view content, std::int64_t byte_size) {
    // Both tests are needed: a 100-byte plain text that starts with the marker has byte_size 100
    // and stays plain, while its sealed form keeps byte_size 100 beside a different length.
    return crypto::has_vault_sealed_marker(content) &&
           static_cast<std::int64_t>(content.size()) != byte_size;
}

Result<std::string> open_version_content(const state::VaultKeySlot& slot, std::string_view content,
                                         std::int64_t byte_size) {
    if (!is_sealed_version(content, byte_size)) return std::string(content);
    return crypto::text_from_opened(TRY(crypto::open_vault_sealed_text(slot, content)));
}

Result<std::optional<database::snapshots::NoteSnapshot>> read_snapshot(
    database::DbHandle& db, const state::VaultKeySlot& slot, std::int64_t id) {
    auto version = TRY(database::snapshots::get_snapshot(db, id));
    // If the opening fails, the whole read fails, so sealed text is not handed out as content.
    if (version)
        version->content = TRY(open_version_content(slot, version->content, version->byte_size));
    return version;
}

namespace {

enum class Seal { Close, Open };

// One version at a time: a series may hold 30 versions of 4 MiB each.
Result<void> rewrite_versions(Connection& conn, const state::VaultKeySlot& slot,
                              std::int64_t note_id, Seal direction) {
    // The ids are collected before any row is updated, so the updates do not disturb a running
    // select.
    auto ids = TRY(conn.query_rows<std::int64_t>(
        "SELECT id FROM note_snapshots WHERE note_id = ?1 ORDER BY id", note_id));
    for (const auto& [id] : ids) {
        // Read as bytes: a version of a damaged whiteboard file need not be
        // UTF-8, and it must come back exactly as it was.
        auto rows = TRY((conn.query_rows<crypto::Bytes, std::int64_t>(
            "SELECT content, byte_size FROM note_snapshots WHERE id = ?1", id)));
        if (rows.empty()) continue;
        const auto& [bytes, byte_size] = rows.front();
        std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const bool sealed = is_sealed_version(content, byte_size);
        std::string replaced;
        if (direction == Seal::Close) {
            // Skipping rows already in the wanted form lets the pass be repeated without sealing a
            // version twice.
            if (sealed) continue;
            replaced = TRY(crypto::seal_text_with_vault_key(slot, content));
        } else {
            if (!sealed) continue;
            auto plain = TRY(crypto::open_vault_sealed_text(slot, content));
            // Copied byte by byte, without the text conversion open_version_content uses, so
            // content that is not UTF-8 survives.
            replaced.assign(plain.begin(), plain.end());
        }
        TRY(conn.execute("UPDATE note_snapshots SET content = ?1 WHERE id = ?2",
                         std::string_view(replaced), id));
    }
    return {};
}

}  // namespace

Result<void> seal_note_versions(Connection& conn, const state::VaultKeySlot& slot,
                                std::int64_t note_id) {
    return rewrite_versions(conn, slot, note_id, Seal::Close);
}

// Needs the vault key just as sealing does. The first version that fails to open ends the pass
// with earlier rows already rewritten, which only the caller's rollback undoes.
Result<void> unseal_note_versions(Connection& conn, const state::VaultKeySlot& slot,
                                  std::int64_t note_id) {
    return rewrite_versions(conn, slot, note_id, Seal::Open);
}

}  // namespace velmora::services::snapshot
