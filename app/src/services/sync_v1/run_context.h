// What the run frame hands to the pull routine and to each of its steps: the
// database, the open transport, the folders, the names that go into
// manifests, and where progress and events go. The steps record problems
// they can step over as lines of the run's result (`SyncPullResult::errors`)
// and announce their phases with `progress`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/progress.h"
#include "state/events.h"

namespace velmora::services::sync_v1 {

inline constexpr const char* kExternalChangedEvent = "db:external-changed";

struct PullContext {
    database::DbHandle& db;
    std::int64_t backend_id = 0;
    Backend& backend;
    std::string app_version;
    std::string device_name;
    // The folder of the database and of the asset tree "vl_assets".
    std::filesystem::path data_dir;
    // This backend's conflict copies (created by whoever writes the first).
    std::filesystem::path conflict_dir;
    // Events to every window ("sync_v1:progress", "db:external-changed");
    // null where no shell stands behind the run.
    state::EventSink* events = nullptr;
    bool allow_mass_delete = false;

    // One "sync_v1:progress" event of this backend.
    void progress(std::string_view phase, std::uint64_t current, std::uint64_t total,
                  std::string message) const {
        emit_progress(events, ProgressEvent{backend_id, std::string(phase), current, total,
                                            std::move(message)});
    }
    // An application-wide event with a JSON payload (null for "db:external-changed").
    void emit(std::string_view event, const nlohmann::ordered_json& payload = nullptr) const {
        if (events != nullptr) events->emit(event, payload);
    }
};

struct PushContext {
    database::DbHandle& db;
    std::int64_t backend_id = 0;
    Backend& backend;
    std::string app_version;
    std::string device_name;
    std::filesystem::path data_dir;
    state::EventSink* events = nullptr;

    void progress(std::string_view phase, std::uint64_t current, std::uint64_t total,
                  std::string message) const {
        emit_progress(events, ProgressEvent{backend_id, std::string(phase), current, total,
                                            std::move(message)});
    }
};

}  // namespace velmora::services::sync_v1
