// The remote-state and pull-time statements of database/sync_v1_pull.h.
#include "database/sync_v1_pull.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "vl_core/log.h"

namespace velmora::database::sync_v1 {

Result<void> upsert_remote_state(Connection& conn, std::int64_t backend_id, std::int64_t note_id,
                                 std::string_view remote_path, std::string_view last_synced_hash,
                                 std::string_view last_synced_ts, bool tombstone) {
    TRY(conn.execute(
        "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
        "last_synced_ts, tombstone) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(backend_id, note_id) DO UPDATE SET remote_path = excluded.remote_path, "
        "last_synced_hash = excluded.last_synced_hash, last_synced_ts = excluded.last_synced_ts, "
        "tombstone = excluded.tombstone",
        backend_id, note_id, remote_path, last_synced_hash, last_synced_ts, tombstone));
    return {};
}

Result<void> upsert_remote_state(DbHandle& db, std::int64_t backend_id, std::int64_t note_id,
                                 std::string_view remote_path, std::string_view last_synced_hash,
                                 std::string_view last_synced_ts, bool tombstone) {
    auto guard = TRY(lock_conn(db));
    return upsert_remote_state(guard.conn(), backend_id, note_id, remote_path, last_synced_hash,
                               last_synced_ts, tombstone);
}

Result<std::int64_t> clear_remote_state(DbHandle& db, std::int64_t backend_id) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute("DELETE FROM sync_remote_state WHERE backend_id = ?1", backend_id));
}

Result<void> set_last_pull_ts(DbHandle& db, std::int64_t backend_id) {
    auto guard = TRY(lock_conn(db));
    TRY(
        guard->execute("UPDATE sync_backends SET last_pull_ts = datetime('now', 'localtime'), "
                       "updated_at = datetime('now', 'localtime') WHERE id = ?1",
                       backend_id));
    return {};
}

namespace {

constexpr std::string_view kLinksOwedPrefix = "sync_v1.pull_links_owed.";
constexpr std::string_view kInterrupted = "interrupted";
constexpr std::string_view kNotesLeft = "notes_left";

std::string links_owed_key(std::int64_t backend_id) {
    return fmt::format("{}{}", kLinksOwedPrefix, backend_id);
}

}  // namespace

Result<std::optional<LinksOwed>> links_owed(Connection& conn, std::int64_t backend_id) {
    auto value = TRY(conn.query_optional<std::string>("SELECT value FROM app_config WHERE key = ?1",
                                                      links_owed_key(backend_id)));
    if (!value) return std::optional<LinksOwed>{};
    // Anything else there is taken for the pass that owes the most.
    return std::optional<LinksOwed>{*value == kNotesLeft ? LinksOwed::NotesLeft
                                                         : LinksOwed::Interrupted};
}

Result<std::optional<LinksOwed>> links_owed(DbHandle& db, std::int64_t backend_id) {
    auto guard = TRY(lock_conn(db));
    return links_owed(guard.conn(), backend_id);
}

Result<void> set_links_owed(Connection& conn, std::int64_t backend_id,
                            std::optional<LinksOwed> owed) {
    if (!owed) {
        TRY(conn.execute("DELETE FROM app_config WHERE key = ?1", links_owed_key(backend_id)));
        return {};
    }
    TRY(conn.execute(
        "INSERT INTO app_config (key, value, updated_at) "
        "VALUES (?1, ?2, datetime('now', 'localtime')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
        "updated_at = excluded.updated_at",
        links_owed_key(backend_id), *owed == LinksOwed::NotesLeft ? kNotesLeft : kInterrupted));
    return {};
}

Result<std::vector<std::int64_t>> interrupted_link_passes(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    const auto rows = TRY(guard->query_rows<std::string>(
        "SELECT substr(key, ?2) FROM app_config WHERE substr(key, 1, ?1) = ?3 AND value <> ?4",
        static_cast<std::int64_t>(kLinksOwedPrefix.size()),
        static_cast<std::int64_t>(kLinksOwedPrefix.size() + 1), kLinksOwedPrefix, kNotesLeft));
    std::vector<std::int64_t> ids;
    for (const auto& [id] : rows) {
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
        if (ec == std::errc() && end == id.data() + id.size()) ids.push_back(value);
    }
    return ids;
}

namespace {

constexpr const char* kCheckpointLogTarget = "velmora_lib::database::sync_v1";

// A line in the log where nothing may be thrown.
void log_failure(const char* line, const char* what) noexcept {
    try {
        vl_core::log::warn(kCheckpointLogTarget, "{}: {}", line, what);
    } catch (...) {
    }
}

// The size of the write-ahead log file of the database `file`, 0 when
// there is none.
std::uintmax_t log_bytes(const std::string& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file + "-wal", ec);
    return ec ? 0 : size;
}

// Runs `work` where nothing may be thrown: what it throws becomes a line
// in the log, `line` and what was thrown. Whether it ended without throwing.
template <class Work>
bool logging_what_is_thrown(const char* line, Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        log_failure(line, e.what());
    } catch (...) {
        log_failure(line, "未知异常");
    }
    return false;
}

std::function<void()>& copier_step_hook() {
    static std::function<void()> hook;
    return hook;
}

// Copies what the writer commits from the log into the database file, on a
// connection and a thread of its own, while the writer goes on: a passive
// checkpoint never waits for the writer and never holds it up, and a
// process killed meanwhile loses nothing (what was copied is in the log
// too until the log starts over). The writer's commits wake it once the
// log has grown by kWakePages since the last wake-up; it stops with what it
// is doing when destroyed.
class BackgroundCheckpoints {
  public:
    // The connection is opened at the first wake-up, so that a pull that
    // writes little costs nothing here. Where it cannot be opened, the
    // writer checkpoints itself once the log holds kPullCheckpointPages.
    // A thread that cannot be started leaves the writer to checkpoint
    // itself as well.
    static std::unique_ptr<BackgroundCheckpoints> open(const char* file) noexcept {
        if (file == nullptr || *file == '\0') return nullptr;
        std::unique_ptr<BackgroundCheckpoints> started;
        logging_what_is_thrown("[sync_v1] 后台 WAL 检查点线程未能启动",
                               [&] { started.reset(new BackgroundCheckpoints(file)); });
        return started;
    }
    ~BackgroundCheckpoints() {
        stop();
        sqlite3_close(db_);
    }

    // Ends the copying, then, where the log holds more than `usual_bytes`,
    // copies the rest and cuts it back to nothing on the copier's own
    // connection, without the writer's lock: the writer waits only for the
    // last sync and the cut, and a reader or writer that keeps the log
    // longer than kCutWait leaves it as it is (the next cut takes it).
    // False when the copier could not do it (its connection or its thread
    // failed, or the cut did): the writer is then to cut the log itself.
    bool finish(std::uintmax_t usual_bytes) {
        stop();
        if (unusable_.load()) return false;
        if (log_bytes(file_) <= usual_bytes) return true;
        if (!opened()) return false;
        if (const auto& hook = copier_step_hook()) hook();
        // What the writer committed since the last wake-up first, without
        // keeping the writer out meanwhile.
        sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        sqlite3_busy_timeout(db_, static_cast<int>(kCutWait.count()));
        // A cut that failed for another reason than a reader in its way (an
        // I/O error, a full disk) is left to the writer, which says why.
        const int cut =
            sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        return cut == SQLITE_OK || cut == SQLITE_BUSY;
    }

    // The writer's commit hook: `pages` is the size of the log. Called by
    // SQLite, so nothing may be thrown through it; a wake-up that fails
    // leaves the copying to the writer.
    static int on_commit(void* self, sqlite3* writer, const char* name, int pages) noexcept {
        auto* me = static_cast<BackgroundCheckpoints*>(self);
        if (!me->unusable_.load()) {
            try {
                std::lock_guard lock(me->mutex_);
                if (pages < me->woken_at_ || pages - me->woken_at_ >= kWakePages) {
                    me->woken_at_ = pages;
                    me->pending_ = true;
                    me->wake_.notify_one();
                }
            } catch (...) {
                me->unusable_.store(true);
            }
        }
        if (me->unusable_.load() && pages >= kPullCheckpointPages)
            sqlite3_wal_checkpoint(writer, name);
        return SQLITE_OK;
    }

  private:
    static constexpr int kWakePages = 2048;
    static constexpr std::chrono::milliseconds kCutWait{200};

    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
    }

    explicit BackgroundCheckpoints(std::string file)
        : file_(std::move(file)), thread_([this](std::stop_token stop) { run(stop); }) {}

    // A first read makes the connection see that the file is in WAL mode.
    bool opened() {
        if (db_ != nullptr) return true;
        if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }

    // Nothing thrown here leaves the thread: the copying ends with a line
    // in the log, and the writer checkpoints itself from then on.
    void run(const std::stop_token& stop) noexcept {
        if (!logging_what_is_thrown("[sync_v1] 后台 WAL 检查点异常终止", [&] { copy_until(stop); }))
            unusable_.store(true);
    }

    void copy_until(const std::stop_token& stop) {
        while (true) {
            {
                std::unique_lock lock(mutex_);
                // GCC 12 sees wait()'s copy of `stop` drop its reference and
                // free the stop state, but `stop` holds its own for as long as
                // the thread runs; known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
                wake_.wait(lock, stop, [&] { return pending_; });
#pragma GCC diagnostic pop
                if (stop.stop_requested()) return;
                pending_ = false;
            }
            if (!opened()) {
                unusable_.store(true);
                return;
            }
            if (const auto& hook = copier_step_hook()) hook();
            sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
    }

    const std::string file_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    int woken_at_ = 0;
    bool pending_ = false;
    // The copying has ended for good (no connection, or a failure).
    std::atomic<bool> unusable_{false};
    std::jthread thread_;
};

// The connections whose checkpoints are deferred: how many holders each has,
// the setting to put back when the last one ends, and what copies the log
// meanwhile when it could be set up.
struct Deferral {
    int holders = 0;
    std::int64_t usual_pages = 0;
    std::unique_ptr<BackgroundCheckpoints> background;
};
std::mutex deferrals_mutex;
std::unordered_map<void*, Deferral> deferrals;

}  // namespace

void set_log_copier_step_hook(std::function<void()> hook) {
    copier_step_hook() = std::move(hook);
}

// Nothing thrown while the checkpoints are set aside or put back leaves
// here: they only save time, and the pull goes on without them.
DeferredCheckpoints::DeferredCheckpoints(DbHandle& db) : db_(db) {
    logging_what_is_thrown("[sync_v1] 调整 WAL 检查点间隔失败", [&] { defer(); });
}

void DeferredCheckpoints::defer() {
    auto guard = lock_conn(db_);
    if (!guard) return;
    Connection& conn = guard->conn();
    std::lock_guard lock(deferrals_mutex);
    auto it = deferrals.find(conn.raw());
    if (it == deferrals.end()) {
        auto usual = conn.query_value<std::int64_t>("PRAGMA wal_autocheckpoint");
        auto raised = usual ? conn.exec_batch(fmt::format("PRAGMA wal_autocheckpoint = {}",
                                                          kPullCheckpointPages))
                            : vl_core::sql::Result<void>(std::unexpected(usual.error()));
        if (!raised) {
            vl_core::log::warn(kCheckpointLogTarget, "[sync_v1] 调整 WAL 检查点间隔失败: {}",
                               raised.error().message);
            return;
        }
        try {
            it = deferrals.try_emplace(conn.raw()).first;
        } catch (...) {
            sqlite3_wal_autocheckpoint(conn.raw(), static_cast<int>(*usual));
            throw;
        }
        it->second.usual_pages = *usual;
        // In place of the raised setting's hook, which would copy the log
        // on the writer's own time.
        it->second.background =
            BackgroundCheckpoints::open(sqlite3_db_filename(conn.raw(), "main"));
        if (it->second.background)
            sqlite3_wal_hook(conn.raw(), &BackgroundCheckpoints::on_commit,
                             it->second.background.get());
    }
    ++it->second.holders;
    conn_ = conn.raw();
}

DeferredCheckpoints::~DeferredCheckpoints() {
    if (conn_ == nullptr) return;
    logging_what_is_thrown("[sync_v1] 恢复 WAL 检查点间隔失败", [&] { restore(); });
}

void DeferredCheckpoints::restore() {
    std::unique_ptr<BackgroundCheckpoints> background;
    std::int64_t usual_pages = 0;
    {
        auto guard = lock_conn(db_);
        std::lock_guard lock(deferrals_mutex);
        auto it = deferrals.find(conn_);
        if (it == deferrals.end() || --it->second.holders > 0) return;
        usual_pages = it->second.usual_pages;
        background = std::move(it->second.background);
        deferrals.erase(it);
        // A connection put in place of this one meanwhile has its usual
        // setting, and the one it replaced was closed under the lock: it
        // calls the hook no more. Behind a poisoned lock the connection may
        // still be open (or have been replaced before, so it is not
        // touched), but no thread can take the lock to run a statement on
        // it again, so it commits and calls the hook no more either. The
        // copying ends in both cases, with its thread and its connection to
        // the file.
        if (!guard || guard->conn().raw() != conn_) {
            background.reset();
            return;
        }
        // The setting's own hook takes the copier's place, so that no commit
        // wakes it any more; the call allocates nothing, so nothing thrown
        // can leave the copier's hook behind it.
        sqlite3_wal_autocheckpoint(guard->conn().raw(), static_cast<int>(usual_pages));
    }
    // Only a log that grew past its usual size is worth the wait for the disk.
    constexpr std::uintmax_t kPageBytes = 4096;
    const auto usual_bytes = static_cast<std::uintmax_t>(usual_pages) * kPageBytes;
    // The copier ends and cuts the log without the connection's lock, which
    // the commands meanwhile take; only where it cannot does the connection
    // cut the log itself, under the lock.
    if (background && background->finish(usual_bytes)) return;
    background.reset();
    auto guard = lock_conn(db_);
    if (!guard || guard->conn().raw() != conn_) return;
    Connection& conn = guard->conn();
    if (database::wal_bytes(conn) <= usual_bytes) return;
    if (auto done = truncate_wal(conn); !done) {
        vl_core::log::warn(kCheckpointLogTarget, "[sync_v1] 拉取后 WAL 检查点失败: {}",
                           done.error().display());
    }
}

}  // namespace velmora::database::sync_v1
