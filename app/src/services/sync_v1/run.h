// The run frame of every pull and push of one backend: load the row, decode
// its configuration, open the transport, hold the LAN lease for a run of the
// relay backend, gather what the routine needs, call it, then the after-run
// steps in their fixed order and the outcome in the backend's row. Blocking;
// callers run it on the blocking pool, never on a sync runtime worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::services::sync_v1 {

inline constexpr const char* kRunLogTarget = "velmora_lib::services::sync_v1";

// What a run reaches of the program: the shell's handle (version, platform
// folders), the shared state (database, data folder, lease slot, reminder
// wake-up) and the events to the windows (null without a shell).
struct RunEnv {
    state::AppHandle& app;
    state::AppState& state;
    state::EventSink* events = nullptr;
};

// The failure of a run is the text the user sees.
template <class T>
using RunResult = std::expected<T, std::string>;

using PullRoutine = std::function<Result<SyncPullResult>(const PullContext&)>;
using PushRoutine = std::function<Result<SyncPushResult>(const PushContext&)>;

RunResult<SyncPullResult> run_pull(const RunEnv& env, std::int64_t backend_id,
                                   bool allow_mass_delete, const PullRoutine& routine);
RunResult<SyncPushResult> run_push(const RunEnv& env, std::int64_t backend_id,
                                   const PushRoutine& routine);

// The transport of a backend for a command outside a run: no lease, nothing
// recorded.
RunResult<std::unique_ptr<Backend>> open_backend_by_id(const RunEnv& env, std::int64_t backend_id);

// The host name, or "unknown-host" when it cannot be had or is not UTF-8.
std::string device_name();

// {app data dir}/sync_conflicts/backend_{id}.
std::filesystem::path conflict_dir_for(const std::filesystem::path& app_data_dir,
                                       std::int64_t backend_id);

// The notice a pull that held back deletions leaves in last_error.
std::string hold_notice(std::uint64_t deletions_held, std::uint64_t local_notes);

}  // namespace velmora::services::sync_v1
