/*
 * Builds the two sides of a pull and turns the outcome into text that tests can compare. A Device
 * starts with backend row 1, gets notes at a fixed early time and pulls from whatever Backend it
 * is handed; publish() writes one device's notes and manifest into a store for another device to
 * pull. StorePullTest points row 1 and a separate transport at the same fresh root, so a run that
 * opens the row sees what the test wrote. pull_file and dump_file do the same work on a bare
 * database file, and dump_db identifies rows by stable ids so that separate databases can be
 * compared.
 */
#include "pull_fixture.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "database/notes.h"
#include "database/sync_v1.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull.h"

namespace pull_test {

using namespace velmora;

// Events of other names are dropped, so an exact comparison does not depend on them. A progress
// event with phase download, current 1 and total 3 becomes "download 1/3".
std::vector<std::string> trail(const test_support::RecordingEvents& events) {
    std::vector<std::string> out;
    for (const auto& e : events.all()) {
        if (e.name == "sync_v1:progress") {
            out.push_back(fmt::format("{} {}/{}", e.payload["phase"].get<std::string>(),
                                      e.payload["current"].get<std::uint64_t>(),
                                      e.payload["total"].get<std::uint64_t>()));
        } else if (e.name == "db:external-changed") {
            out.push_back("external");
        }
    }
    return out;
}

// The row has to exist before remote state is recorded for backend 1. An empty configuration is
// enough for pull(), which is handed its Backend; use_store fills in a real one for runs that open
// the row.
Device::Device() {
    exec(
        "INSERT INTO sync_backends (id, kind, name, config_json) VALUES (1, 'local', 'store', "
        "'{}')");
}

std::int64_t Device::note(const std::string& uuid, const std::string& title,
                          const std::string& content, std::optional<std::int64_t> folder) {
    // Created through the application's own function so that the derived columns are filled; only
    // the id and the times are then overwritten with fixed values.
    auto created = database::notes::create_note(db(), {title, content, folder});
    EXPECT_TRUE(created.has_value()) << created.error().display();
    // Before any remote time of the fixtures, so a remote version is newer.
    exec("UPDATE notes SET stable_uuid = ?1, updated_at = ?2, created_at = ?2 WHERE id = ?3",
         test_support::uid(uuid), test_support::fixture_time(0), created->id);
    return created->id;
}

// Calls the pull itself, not run_pull. The device name differs from the "device-a" that publish()
// puts in its manifest, so the two act as separate devices.
Result<SyncPullResult> Device::pull(Backend& backend, bool allow_mass_delete) {
    const services::sync_v1::PullContext ctx{.db = db(),
                                             .backend_id = 1,
                                             .backend = backend,
                                             .app_version = "3.5.3",
                                             .device_name = "device-b",
                                             .data_dir = data_dir(),
                                             .conflict_dir = conflict_dir(),
                                             .events = &events(),
                                             .allow_mass_delete = allow_mass_delete};
    return services::sync_v1::pull::pull(ctx);
}

std::string dump_db(database::DbHandle& db, bool with_remote_state) {
    std::string out;
    // Held until the function returns, so all the queries read under one lock.
    auto guard = database::lock_conn(db);
    EXPECT_TRUE(guard.has_value());
    auto append = [&](const char* sql) {
        auto r = (*guard)->for_each_row(
            sql, [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                for (int i = 0; i < row.column_count(); ++i) {
                    // NULL gets a mark of its own; otherwise a missing value and an empty string
                    // would give the same text. A folder without a parent shows ∅ in its third
                    // column.
                    out +=
                        row.column_type(i) == SQLITE_NULL ? "∅" : std::string(row.column_bytes(i));
                    out += '|';
                }
                out += '\n';
                return {};
            });
        EXPECT_TRUE(r.has_value()) << sql;
    };
    // Folders appear by their stable id, and tags are sorted by name before they are joined, so
    // neither row ids nor the order of insertion can make equal databases differ.
    append(
        "SELECT n.stable_uuid, n.title, n.content, n.content_hash, n.is_deleted, n.is_daily, "
        "n.daily_date, n.is_hidden, n.is_encrypted, hex(n.encrypted_blob), n.note_type, "
        "n.search_text, n.updated_at, f.stable_uuid, "
        "(SELECT group_concat(t.name, ',') FROM (SELECT t.name FROM note_tags nt "
        " JOIN tags t ON t.id = nt.tag_id WHERE nt.note_id = n.id ORDER BY t.name) t) "
        "FROM notes n LEFT JOIN folders f ON f.id = n.folder_id ORDER BY n.stable_uuid");
    append(
        "SELECT f.stable_uuid, f.name, p.stable_uuid, f.sort_order, f.color FROM folders f "
        "LEFT JOIN folders p ON p.id = f.parent_id ORDER BY f.stable_uuid");
    append("SELECT name FROM tags ORDER BY name");
    // Left out when comparing devices that hold the same notes but have a different sync history.
    if (with_remote_state)
        append(
            "SELECT s.note_id IS NOT NULL, n.stable_uuid, s.last_synced_hash, s.tombstone FROM "
            "sync_remote_state s JOIN notes n ON n.id = s.note_id ORDER BY n.stable_uuid");
    return out;
}

void use_store(Device& device, const test_support::StoreRoot& root, std::int64_t id) {
    const auto kind = database::sync_v1::kind_text(root.kind);
    // Sealed under the same kind that is written to the row, since the kind is an input of the
    // sealing. The UPDATE below needs an existing row; Device() provides row 1.
    auto sealed = database::sync_v1::encrypt_config_secrets(kind, root.config_json());
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    device.exec("UPDATE sync_backends SET kind = ?1, config_json = ?2 WHERE id = ?3",
                std::string(kind), *sealed, id);
}

void StorePullTest::SetUp() {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // store would be opened on a half-built fixture.
    if (HasFatalFailure()) return;
    root = factory().fresh_root();
    backend_ = test_support::open_store(root);
    use_store(device, root);
}

Result<SyncPullResult> pull_file(const fs::path& dir, Backend& backend) {
    auto db = TRY(database::DbHandle::open((dir / "app.db").string()));
    {
        // The block ends the guard's life before pull() is given the same database handle.
        auto guard = TRY(database::lock_conn(*db));
        // IGNORE lets the function run again on the same file, as after an interrupted pull, and
        // keeps the row that is there.
        TRY(guard->execute(
            "INSERT OR IGNORE INTO sync_backends (id, kind, name) VALUES (1, 'local', 's')"));
    }
    const services::sync_v1::PullContext ctx{.db = *db,
                                             .backend_id = 1,
                                             .backend = backend,
                                             .app_version = "3.5.3",
                                             .device_name = "killed",
                                             .data_dir = dir,
                                             .conflict_dir = dir / "conflicts",
                                             .events = nullptr,
                                             .allow_mass_delete = false};
    return services::sync_v1::pull::pull(ctx);
}

std::string dump_file(const fs::path& dir) {
    auto db = database::DbHandle::open((dir / "app.db").string());
    EXPECT_TRUE(db.has_value());
    // A failed open is recorded as a test failure above and yields empty text instead of
    // dereferencing a missing handle.
    return db ? dump_db(**db) : std::string();
}

void publish(Device& device, Backend& store) {
    auto manifest =
        services::sync_v1::manifest::compute_local_manifest(device.db(), "3.5.3", "device-a");
    ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
    for (const auto& e : manifest->entries) {
        // A deleted note has no file to write, but its entry stays in the manifest so that the
        // other device learns of the deletion.
        if (e.tombstone) continue;
        std::string text;
        {
            auto guard = database::lock_conn(device.db());
            auto rows = (*guard)
                            ->query_rows<std::string, std::string, bool,
                                         std::optional<std::vector<std::uint8_t>>>(
                                "SELECT title, content, is_encrypted, encrypted_blob FROM notes "
                                "WHERE stable_uuid = ?1",
                                e.stable_id);
            ASSERT_TRUE(rows.has_value() && rows->size() == 1);
            // These are references into `rows`, so the text has to be built before the block ends.
            const auto& [title, content, encrypted, blob] = (*rows)[0];
            text = encrypted ? crypto::base64_encode(blob.value_or(std::vector<std::uint8_t>{}))
                             : services::sync_v1::note_md::note_file_text(title, content);
        }
        ASSERT_TRUE(store.put_note(e.remote_path, text).has_value());
    }
    // Written last, so the manifest appears only once the note files it lists are in place.
    ASSERT_TRUE(store.write_manifest(*manifest).has_value());
}

// Both times are the same, and a positive offset makes the entry newer than a note made by
// Device::note at offset 0. Flags such as tombstone and encrypted are left to the caller.
ManifestEntry entry(const std::string& uuid, const std::string& title, int seconds_after) {
    ManifestEntry e;
    e.stable_id = test_support::uid(uuid);
    e.title = title;
    e.updated_at = test_support::fixture_time(seconds_after);
    e.created_at = e.updated_at;
    return e;
}

}  // namespace pull_test
