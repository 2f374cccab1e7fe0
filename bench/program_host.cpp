/*
 * Builds a running program under one root folder and drives it by command name. The constructor
 * opens the database, hands it to a shared AppState, runs the cleanup and the daily merge, and
 * only then starts the threads that work on that state. A command goes from invoke through the
 * dispatcher and comes back over a reply callback that wakes the blocked caller. Events pass from
 * the emitting thread through a locked queue to a thread named main. On destruction the tasks are
 * joined and the pool drained while that queue still has its consumer.
 */
#include "program_host.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <stdexcept>

#include "lib/background_tasks.h"
#include "lib/data_version_watcher.h"
#include "lib/db_start.h"
#include "lib/startup_cleanup.h"
#include "services/daily_import.h"
#include "services/mcp_client/internal.h"
#include "vl_core/cjk_index.h"

namespace bench_support {

namespace fs = std::filesystem;

HostAppHandle::HostAppHandle(fs::path root) : root_(std::move(root)) {
    for (const char* dir : {"app-data", "app-data/logs", "home/Desktop", "home/Downloads"})
        fs::create_directories(root_ / dir);
}

std::expected<fs::path, std::string> HostAppHandle::app_data_dir() const {
    return root_ / "app-data";
}
std::expected<fs::path, std::string> HostAppHandle::app_log_dir() const {
    return root_ / "app-data/logs";
}
std::expected<fs::path, std::string> HostAppHandle::desktop_dir() const {
    return root_ / "home/Desktop";
}
std::expected<fs::path, std::string> HostAppHandle::download_dir() const {
    return root_ / "home/Downloads";
}

// The thread starts inside the initializer list, which works because main_ is declared last: the
// mutex, condition variable and queue it touches already exist.
ShellLikeEvents::ShellLikeEvents()
    : main_([this] {
          pthread_setname_np(pthread_self(), "main");
          std::unique_lock lock(mutex_);
          while (true) {
              ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
              // An empty queue gets here only once stopping_ is set, so events queued before the
              // destructor ran are still delivered.
              if (queue_.empty()) return;
              auto [event, payload] = std::move(queue_.front());
              queue_.pop_front();
              // The script is built unlocked so that emitters can go on queueing; the lock is
              // taken again for the counter and the next wait.
              lock.unlock();
              const std::string script =
                  fmt::format("window.__VL__&&window.__VL__.__dispatch({},{});",
                              nlohmann::json(event).dump(), payload);
              lock.lock();
              delivered_ += script.empty() ? 0 : 1;
          }
      }) {}

ShellLikeEvents::~ShellLikeEvents() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    main_.join();
}

void ShellLikeEvents::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (velmora::state::EventSink* tap = tap_.load()) tap->emit(event, payload);
    // The text is made before queueing, so the caller may change or drop the payload afterwards.
    // Invalid UTF-8 becomes a replacement character instead of throwing.
    post(std::string(event),
         payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void ShellLikeEvents::emit_to(std::string_view, std::string_view event,
                              const nlohmann::ordered_json& payload) {
    emit(event, payload);
}

std::size_t ShellLikeEvents::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void ShellLikeEvents::post(std::string event, std::string payload_text) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(event), std::move(payload_text));
    }
    ready_.notify_one();
}

ProgramHost::ProgramHost(const fs::path& root) : handle_(root), runtime_(), dispatcher_(runtime_) {
    const fs::path data_dir = root / "data";
    fs::create_directories(data_dir);
    const fs::path db_path = data_dir / "app.db";
    velmora::lib::DbStartDeps deps;
    deps.app_version = handle_.app_version();
    // Does nothing, so a request to exit leaves the process running; a failed open shows as the
    // null checked below.
    deps.exit = [](int) {};
    auto db = velmora::lib::open_database(db_path, deps);
    if (!db) throw std::runtime_error("the database did not open");

    auto internal = velmora::services::mcp_client::init_internal_mcp(db_path.string());
    state_ = std::make_shared<velmora::state::AppState>();
    state_->data_dir = data_dir.string();
    state_->db = std::move(db);
    if (internal) {
        state_->mcp_internal = std::move(internal->client);
        state_->mcp_internal_conn = std::move(internal->connection);
    }
    states_.manage<velmora::state::AppState>(state_);
    velmora::lib::cleanup_sync_temp_files(data_dir);
    (void)velmora::services::daily_import::merge_same_day_dailies(*state_->db);

    // Named as the program names them, so that a profile tells them apart.
    for (auto& task : velmora::lib::background_tasks({states_, handle_, events_})) {
        tasks_.emplace_back(
            [name = std::move(task.name), body = std::move(task.body)](std::stop_token stop) {
                // Linux thread names hold 15 characters plus the terminator; a longer one would be
                // rejected, not shortened.
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                body(stop);
            });
    }
    tasks_.emplace_back(
        [watcher = velmora::lib::DataVersionWatcher(states_, events_)](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "db-watch");
            velmora::lib::watch_data_version(watcher, velmora::lib::kDataVersionPollInterval, stop);
        });
}

ProgramHost::~ProgramHost() {
    stop_tasks();
    runtime_.wait_idle();
}

double ProgramHost::wait_for_side_index() {
    const auto t0 = std::chrono::steady_clock::now();
    while (true) {
        {
            // The connection is held for the check only and given back before the sleep, so that
            // the index task can use it between polls. The 50 ms step can make the result about
            // that much too long.
            auto guard = velmora::database::lock_conn(*state_->db);
            if (!guard) throw std::runtime_error("lock");
            if (!vl_core::cjk_index::has_changes(guard->conn())) break;
        }
        // A task that stopped trying ends the benchmark instead of holding it.
        if (std::chrono::steady_clock::now() - t0 > std::chrono::minutes(10))
            throw std::runtime_error("the side index did not catch up within 10 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ProgramHost::stop_tasks() {
    const auto t0 = std::chrono::steady_clock::now();
    // Every task is asked before the first join, so they wind down together: tasks needing 1 s and
    // 2 s take about 2 s, not 3. On a second call none is joinable and nothing is waited for.
    for (auto& task : tasks_) task.request_stop();
    for (auto& task : tasks_)
        if (task.joinable()) task.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

nlohmann::json ProgramHost::invoke(const std::string& command, const nlohmann::json& payload) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string text;
    velmora::commands::Invocation inv;
    inv.command = command;
    inv.payload = payload;
    inv.window_label = "main";
    inv.app = &handle_;
    inv.states = &states_;
    inv.events = &events_;
    inv.reply = [&](bool success, std::string answer) {
        std::lock_guard lock(m);
        ok = success;
        text = std::move(answer);
        done = true;
        // Notified with m still held: m and cv live on this call's stack, and without the lock the
        // waiter could see done, return and destroy cv before notify_one ran.
        cv.notify_one();
    };
    if (!dispatcher_.dispatch_command(std::move(inv)))
        throw std::runtime_error(command + " is not a command");
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (!ok) throw std::runtime_error(command + ": " + text);
    return nlohmann::json::parse(text);
}

}  // namespace bench_support
