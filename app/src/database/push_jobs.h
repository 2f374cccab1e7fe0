// Rows of push_jobs and push_run_logs: the scheduled AI requests and the
// record of each of their runs. Every function takes the connection lock
// itself for its one statement; never call one while holding the guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::push {

// One push_jobs row. `channels` and `source_config` are the stored texts.
struct PushJob {
    std::int64_t id = 0;
    std::string name;
    std::string prompt;
    std::optional<std::int64_t> model_id;
    std::string source_kind;
    std::string source_config;
    std::string schedule_time;
    std::string repeat_kind;
    std::optional<std::string> repeat_weekdays;
    std::string channels;
    bool enabled = true;
    std::optional<std::string> last_run_at;
    std::optional<std::string> next_run_at;
    std::string created_at;
    std::string updated_at;
};

// The columns a job write stores, with the defaults already applied.
struct PushJobWrite {
    std::string name;
    std::string prompt;
    std::optional<std::int64_t> model_id;
    std::string source_kind;
    std::string source_config;
    std::string schedule_time;
    std::string repeat_kind;
    std::optional<std::string> repeat_weekdays;
    std::string channels;
    bool enabled = true;
    std::optional<std::string> next_run_at;
};

struct PushRunLog {
    std::int64_t id = 0;
    std::int64_t job_id = 0;
    std::string run_at;
    std::string status;
    std::int32_t item_count = 0;
    std::optional<std::string> payload;
    std::optional<std::string> error;
};

// What the pop-up window of one run shows.
struct PushPopupData {
    std::string name;
    std::string content;
    std::string status;
    std::string run_at;
};

// "id, name, prompt, model_id, source_kind, source_config, schedule_time,
// repeat_kind, repeat_weekdays, channels, enabled, last_run_at, next_run_at,
// created_at, updated_at": every job query selects exactly these.
extern const char* const kPushJobColumns;

// The job read from a row of kPushJobColumns.
vl_core::sql::Result<PushJob> push_job_from_row(const vl_core::sql::Statement& row);

// Newest first (created_at, then id).
Result<std::vector<PushJob>> list_push_jobs(DbHandle& db);

// Any failure to read the row is NotFound "推送 #{id} 不存在"; a lock failure
// stays the lock's error.
Result<PushJob> get_push_job(DbHandle& db, std::int64_t id);

// The new job's id; last_run_at stays NULL, the timestamps take their defaults.
Result<std::int64_t> insert_push_job(DbHandle& db, const PushJobWrite& w);
// Rewrites every column but last_run_at and created_at; true when a row changed.
Result<bool> update_push_job(DbHandle& db, std::int64_t id, const PushJobWrite& w);
// True when a row was deleted (its runs go with it).
Result<bool> delete_push_job(DbHandle& db, std::int64_t id);
Result<bool> set_push_job_enabled(DbHandle& db, std::int64_t id, bool enabled,
                                  const std::optional<std::string>& next_run_at);

// Newest first (run_at, then id); a negative limit lists every run.
Result<std::vector<PushRunLog>> list_push_run_logs(DbHandle& db, std::int64_t job_id,
                                                   std::int64_t limit);

// Content is the payload, else the error, else "（无内容）". Any failure to
// read the row is NotFound "推送记录 #{id} 不存在".
Result<PushPopupData> get_push_popup_data(DbHandle& db, std::int64_t log_id);

// The new run's id.
Result<std::int64_t> insert_push_run_log(DbHandle& db, std::int64_t job_id,
                                         const std::string& run_at, const std::string& status,
                                         std::int32_t item_count,
                                         const std::optional<std::string>& payload,
                                         const std::optional<std::string>& error);

// ---- the scheduler's statements --------------------------------------------------------

// The earliest next_run_at of the enabled jobs as stored; none when no job is scheduled.
Result<std::optional<std::string>> peek_next_push_run_at(DbHandle& db);
// The enabled jobs whose next run is not later than SQLite's local clock.
Result<std::vector<PushJob>> list_due_push_jobs(DbHandle& db);
// Records that the scheduler took the job at `run_at` and moves its next run.
Result<void> advance_push_job(DbHandle& db, std::int64_t id, const std::string& run_at,
                              const std::optional<std::string>& next_run_at);

}  // namespace velmora::database::push
