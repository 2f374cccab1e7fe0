// The pull side of the sync engine tests: a device (its own data folder,
// database and conflict folder), a store (a local folder, or any real store
// of tests/support/store_factory.h), a recording event sink, and a small
// publisher that writes a device's notes into a store
// the way a push leaves them, so a second device can pull them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "db_helpers.h"
#include "engine_fixture.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"
#include "state/events.h"
#include "store_factory.h"
#include "store_writer.h"
#include "test_support.h"

namespace pull_test {

namespace fs = std::filesystem;
using velmora::services::sync_v1::Backend;
using velmora::services::sync_v1::SyncPullResult;
using velmora::services::sync_v1::manifest::ManifestEntry;
using velmora::services::sync_v1::manifest::SyncManifestV1;

// "phase current/total" of every progress event and "external" for each
// change event, in order.
std::vector<std::string> trail(const test_support::RecordingEvents& events);

// Notes, folders, tags and (unless left out) the remote state of a
// database as one comparable text, ids left out.
std::string dump_db(velmora::database::DbHandle& db, bool with_remote_state = true);

// One device with the store as its backend row 1 (kind local), and the
// helpers of the pull tests.
struct Device : test_support::Device {
    Device();
    fs::path conflict_dir() { return app().app_data() / "sync_conflicts" / "backend_1"; }

    // A note written as the UI writes it (derived columns kept), with the
    // stable id of the tag `uuid` (test_support::uid); the note id.
    std::int64_t note(const std::string& uuid, const std::string& title, const std::string& content,
                      std::optional<std::int64_t> folder = std::nullopt);

    // Pulls from `backend` as backend row 1.
    velmora::Result<SyncPullResult> pull(Backend& backend, bool allow_mass_delete = false);

    template <class T, class... A>
    T value(const std::string& sql, const A&... args) {
        return test_support::query_value<T>(db(), sql, args...);
    }
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        return test_support::exec_sql(db(), sql, args...);
    }

    // Notes, folders, tags and (unless left out) the remote state as one
    // comparable text, ids left out.
    std::string dump(bool with_remote_state = true) { return dump_db(db(), with_remote_state); }
};

// Makes the device's backend row `id` a row of the store's root: its kind
// and its configuration, sealed as the backend commands store it, so that
// run_pull opens it through open_backend.
void use_store(Device& device, const test_support::StoreRoot& root, std::int64_t id = 1);

// A pull suite over the stores: a device whose backend row 1 is a fresh
// root of the parameter's store, and a transport over that root (the
// store the other device's writes go to).
class StorePullTest : public test_support::StoreTest {
  protected:
    void SetUp() override;
    Backend& store() { return *backend_; }

    Device device;
    test_support::StoreRoot root;

  private:
    std::unique_ptr<Backend> backend_;
};

// The pull of the database file app.db in `dir` as backend row 1, outside
// any device, on a connection of its own (a forked child can run it), with
// its conflict copies in `dir`/conflicts.
velmora::Result<SyncPullResult> pull_file(const fs::path& dir, Backend& backend);

// dump_db of the database file app.db in `dir`.
std::string dump_file(const fs::path& dir);

// Writes the device's live notes (plain ones as note files, encrypted ones
// as their Base64 blob) and its manifest into the store, as a push leaves it.
void publish(Device& device, Backend& store);

// A remote note entry for the store writer, with the stable id of the tag
// `uuid` (test_support::uid).
ManifestEntry entry(const std::string& uuid, const std::string& title, int seconds_after);

}  // namespace pull_test
