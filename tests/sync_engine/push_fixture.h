// The push side of the sync engine tests: a device of the pull tests that
// can also push to a store as backend row 1, and the readers the push tests
// check a store with.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "database/notes.h"
#include "pull_fixture.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/push.h"

namespace push_test {

namespace fs = std::filesystem;
using velmora::services::sync_v1::Backend;
using velmora::services::sync_v1::SyncPushResult;
using velmora::services::sync_v1::manifest::ManifestEntry;
using velmora::services::sync_v1::manifest::SyncManifestV1;

struct Device : pull_test::Device {
    explicit Device(std::string name = "device-a") : name_(std::move(name)) {}

    velmora::Result<SyncPushResult> push(Backend& backend) {
        const velmora::services::sync_v1::PushContext ctx{.db = db(),
                                                          .backend_id = 1,
                                                          .backend = backend,
                                                          .app_version = "3.5.3",
                                                          .device_name = name_,
                                                          .data_dir = data_dir(),
                                                          .events = &events()};
        return velmora::services::sync_v1::push::push(ctx);
    }
    // Writes an attachment file under the data folder and a note that
    // shows it; the note id.
    std::int64_t note_with_image(const std::string& uuid, const std::string& rel_path,
                                 const std::string& bytes) {
        test_support::write_file(data_dir() / rel_path, bytes);
        return note(uuid, uuid, fmt::format("![x]({})", rel_path));
    }
    // Edits a note's content and moves its time to `seconds` after the
    // fixture's start.
    void edit(const std::string& tag, const std::string& content, int seconds) {
        const std::string uuid = test_support::uid(tag);
        const auto id = velmora::database::notes::find_note_id_by_uuid(db(), uuid);
        ASSERT_TRUE(id && *id);
        ASSERT_TRUE(velmora::database::notes::update_note_content(db(), **id, content));
        exec("UPDATE notes SET updated_at = ?1 WHERE stable_uuid = ?2",
             test_support::fixture_time(seconds), uuid);
    }

  private:
    std::string name_;
};

// The store's manifest (none when it has no manifest.json).
inline std::optional<SyncManifestV1> manifest_of(Backend& store) {
    auto read = store.read_manifest();
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().display());
    return read ? *read : std::nullopt;
}

// The entry of the note whose stable id is that of the tag `id`.
inline const ManifestEntry* find_entry(const SyncManifestV1& m, std::string_view id) {
    const std::string uuid = test_support::uid(id);
    for (const auto& e : m.entries)
        if (e.stable_id == uuid) return &e;
    return nullptr;
}

}  // namespace push_test
