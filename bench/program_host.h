// The desktop program as its set-up step builds it, without the window: a
// fresh data folder opened by the start-up's own open, the in-process MCP
// pair, AppState registered as the shell registers it, the start-up's
// cleanup and daily merge, the program's background tasks and its database
// change watcher on threads of their own, and the command table over a
// blocking pool. Events go through a sink that does what the shell's does
// (the payload written out on the emitting thread, the page's script made on
// a main thread of its own). Commands are invoked the way the page invokes
// them, and the object stops and joins every thread it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "state/events.h"
#include "state/registry.h"
#include "state/runtime.h"

namespace bench_support {

// The platform folders of a program: all beneath one folder.
class HostAppHandle final : public velmora::state::AppHandle {
  public:
    explicit HostAppHandle(std::filesystem::path root);
    std::string app_version() const override { return "3.5.3"; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    std::expected<std::filesystem::path, std::string> app_log_dir() const override;
    std::expected<std::filesystem::path, std::string> desktop_dir() const override;
    std::expected<std::filesystem::path, std::string> download_dir() const override;

  private:
    std::filesystem::path root_;
};

// What the shell does with an event: the payload written out as JSON text
// on the emitting thread, then on the main thread the script that hands it
// to the page. `delivered` counts what the main thread handled.
class ShellLikeEvents final : public velmora::state::EventSink {
  public:
    ShellLikeEvents();
    ~ShellLikeEvents() override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void emit_to(std::string_view label, std::string_view event,
                 const nlohmann::ordered_json& payload) override;
    std::size_t delivered() const;
    // Also hands every event to `tap` on the emitting thread (null: none).
    void tap(velmora::state::EventSink* tap) { tap_ = tap; }

  private:
    void post(std::string event, std::string payload_text);
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<std::string, std::string>> queue_;  // guarded by mutex_
    std::size_t delivered_ = 0;                              // guarded by mutex_
    bool stopping_ = false;                                  // guarded by mutex_
    std::atomic<velmora::state::EventSink*> tap_{nullptr};
    std::thread main_;
};

class ProgramHost {
  public:
    // Starts the program on the data folder `root`/"data" (created).
    explicit ProgramHost(const std::filesystem::path& root);
    // Stops the background tasks and waits for them and the pool.
    ~ProgramHost();
    ProgramHost(const ProgramHost&) = delete;
    ProgramHost& operator=(const ProgramHost&) = delete;

    // One command the way the page calls it, waiting for its answer; the
    // answer's JSON, or throws with the failure text.
    nlohmann::json invoke(const std::string& command,
                          const nlohmann::json& payload = nlohmann::json::object());

    // Waits until the search index task has worked off the side index's log
    // of changed notes; the seconds it took.
    double wait_for_side_index();

    // Asks the background tasks to stop and waits until they have (a task
    // ends its pass first); the seconds it took.
    double stop_tasks();

    velmora::state::AppState& state() { return *state_; }
    ShellLikeEvents& events() { return events_; }

  private:
    HostAppHandle handle_;
    ShellLikeEvents events_;
    std::shared_ptr<velmora::state::AppState> state_;
    velmora::state::StateRegistry states_;
    velmora::state::Runtime runtime_;
    velmora::commands::Dispatcher dispatcher_;
    std::vector<std::jthread> tasks_;
};

}  // namespace bench_support
