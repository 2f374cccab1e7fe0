// One "device" of the sync engine tests: its own data folder with a fresh
// database, an application handle on temporary platform folders, and the
// events it sent to its windows. Two devices in one test share a store.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/mod.h"
#include "recording_events.h"
#include "services/sync_v1/run.h"
#include "state/app_state.h"
#include "state/events.h"
#include "test_app_handle.h"
#include "test_support.h"

namespace test_support {

class Device {
  public:
    Device() {
        state_ = std::make_shared<velmora::state::AppState>();
        state_->data_dir = dir_.path().string();
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        if (!db) throw std::runtime_error(db.error().display());
        state_->db = std::move(*db);
    }

    velmora::database::DbHandle& db() { return *state_->db; }
    velmora::state::AppState& state() { return *state_; }
    std::shared_ptr<velmora::state::AppState> shared_state() { return state_; }
    const std::filesystem::path& data_dir() const { return dir_.path(); }
    TestAppHandle& app() { return app_; }
    RecordingEvents& events() { return events_; }
    velmora::services::sync_v1::RunEnv env() { return {app_, *state_, &events_}; }

  private:
    TempDir dir_;
    TestAppHandle app_;
    RecordingEvents events_;
    std::shared_ptr<velmora::state::AppState> state_;
};

}  // namespace test_support
