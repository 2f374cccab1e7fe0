/*
 * Stores scheduled push jobs and the log of their runs, and answers the scheduler's questions
 * about which job is next or due. Job queries share kPushJobColumns and push_job_from_row, and the
 * two list queries also share jobs_where. A job is on the schedule while it is enabled and its
 * next_run_at is not NULL; inserts, updates, the enable switch and advance_push_job all store the
 * next_run_at they are given, computing none themselves. The lookups of a single job or run fold
 * read failures into NotFound, while the other functions pass database errors on.
 */
#include "database/push_jobs.h"

#include <fmt/format.h>

namespace velmora::database::push {

namespace {

using vl_core::sql::Statement;

constexpr const char* kNoContent = "（无内容）";

AppError job_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("推送 #{} 不存在", id));
}

// `tail` is pasted into the SQL after the table name and nothing is bound, so it must be fixed
// text such as the two callers pass, never a value from outside. The lock is taken here, which is
// why those callers take none.
Result<std::vector<PushJob>> jobs_where(DbHandle& db, std::string_view tail) {
    auto guard = TRY(lock_conn(db));
    std::vector<PushJob> out;
    TRY(guard->for_each_row(fmt::format("SELECT {} FROM push_jobs {}", kPushJobColumns, tail),
                            [&](Statement& row) -> vl_core::sql::Result<void> {
                                out.push_back(TRY(push_job_from_row(row)));
                                return {};
                            }));
    return out;
}

}  // namespace

// The order is the contract with push_job_from_row, which reads id at index 0 through updated_at
// at 14. Insert and update name their own columns, so a new column has to be added there as well.
const char* const kPushJobColumns =
    "id, name, prompt, model_id, source_kind, source_config, schedule_time, repeat_kind, "
    "repeat_weekdays, channels, enabled, last_run_at, next_run_at, created_at, updated_at";

vl_core::sql::Result<PushJob> push_job_from_row(const Statement& row) {
    PushJob j;
    j.id = TRY(row.get<std::int64_t>(0));
    j.name = TRY(row.get<std::string>(1));
    j.prompt = TRY(row.get<std::string>(2));
    j.model_id = TRY(row.get<std::optional<std::int64_t>>(3));
    j.source_kind = TRY(row.get<std::string>(4));
    j.source_config = TRY(row.get<std::string>(5));
    j.schedule_time = TRY(row.get<std::string>(6));
    j.repeat_kind = TRY(row.get<std::string>(7));
    j.repeat_weekdays = TRY(row.get<std::optional<std::string>>(8));
    j.channels = TRY(row.get<std::string>(9));
    // The switch is stored as an integer; any value other than 0 reads as enabled.
    j.enabled = TRY(row.get<std::int64_t>(10)) != 0;
    j.last_run_at = TRY(row.get<std::optional<std::string>>(11));
    j.next_run_at = TRY(row.get<std::optional<std::string>>(12));
    j.created_at = TRY(row.get<std::string>(13));
    j.updated_at = TRY(row.get<std::string>(14));
    return j;
}

Result<std::vector<PushJob>> list_push_jobs(DbHandle& db) {
    return jobs_where(db, "ORDER BY created_at DESC, id DESC");
}

Result<PushJob> get_push_job(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto stmt =
        guard->prepare(fmt::format("SELECT {} FROM push_jobs WHERE id = ?1", kPushJobColumns));
    // These results are checked by hand because TRY would hand the database error to the caller.
    // Only the lock above uses TRY, so only its error gets out unchanged.
    if (!stmt || !stmt->bind(1, id)) return fail(job_not_found(id));
    auto stepped = stmt->step();
    if (!stepped || !*stepped) return fail(job_not_found(id));
    auto job = push_job_from_row(*stmt);
    if (!job) return fail(job_not_found(id));
    // The job moves out of the SQL layer's result into this function's own result type, which
    // saves copying its strings.
    return std::move(*job);
}

Result<std::int64_t> insert_push_job(DbHandle& db, const PushJobWrite& w) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "INSERT INTO push_jobs (name, prompt, model_id, source_kind, source_config, "
        "schedule_time, repeat_kind, repeat_weekdays, channels, enabled, next_run_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        w.name, w.prompt, w.model_id, w.source_kind, w.source_config, w.schedule_time,
        w.repeat_kind, w.repeat_weekdays, w.channels, std::int64_t{w.enabled ? 1 : 0},
        w.next_run_at));
    return guard->last_insert_rowid();
}

Result<bool> update_push_job(DbHandle& db, std::int64_t id, const PushJobWrite& w) {
    auto guard = TRY(lock_conn(db));
    // Every value is written as given, with no fallback to the stored one: an absent model_id,
    // repeat_weekdays or next_run_at sets its column to NULL. A caller changing one field must
    // therefore fill in the rest from the current job.
    auto changed = TRY(guard->execute(
        "UPDATE push_jobs SET name = ?2, prompt = ?3, model_id = ?4, source_kind = ?5, "
        "source_config = ?6, schedule_time = ?7, repeat_kind = ?8, repeat_weekdays = ?9, "
        "channels = ?10, enabled = ?11, next_run_at = ?12, "
        "updated_at = datetime('now','localtime') WHERE id = ?1",
        id, w.name, w.prompt, w.model_id, w.source_kind, w.source_config, w.schedule_time,
        w.repeat_kind, w.repeat_weekdays, w.channels, std::int64_t{w.enabled ? 1 : 0},
        w.next_run_at));
    return changed > 0;
}

Result<bool> delete_push_job(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute("DELETE FROM push_jobs WHERE id = ?1", id)) > 0;
}

// Switch and next run change in one statement, so no reader sees a job enabled with its old time.
// Passing none for next_run_at clears it, and an enabled job without one is skipped by both
// scheduler queries.
Result<bool> set_push_job_enabled(DbHandle& db, std::int64_t id, bool enabled,
                                  const std::optional<std::string>& next_run_at) {
    auto guard = TRY(lock_conn(db));
    auto changed =
        TRY(guard->execute("UPDATE push_jobs SET enabled = ?2, next_run_at = ?3, "
                           "updated_at = datetime('now','localtime') WHERE id = ?1",
                           id, std::int64_t{enabled ? 1 : 0}, next_run_at));
    return changed > 0;
}

Result<std::vector<PushRunLog>> list_push_run_logs(DbHandle& db, std::int64_t job_id,
                                                   std::int64_t limit) {
    auto guard = TRY(lock_conn(db));
    std::vector<PushRunLog> out;
    // The values for ?1 and ?2 follow the row callback in the argument list. SQLite treats a
    // negative LIMIT as no limit.
    TRY(guard->for_each_row(
        "SELECT id, job_id, run_at, status, item_count, payload, error FROM push_run_logs "
        "WHERE job_id = ?1 ORDER BY run_at DESC, id DESC LIMIT ?2",
        [&](Statement& row) -> vl_core::sql::Result<void> {
            PushRunLog r;
            r.id = TRY(row.get<std::int64_t>(0));
            r.job_id = TRY(row.get<std::int64_t>(1));
            r.run_at = TRY(row.get<std::string>(2));
            r.status = TRY(row.get<std::string>(3));
            r.item_count = TRY(row.get<std::int32_t>(4));
            r.payload = TRY(row.get<std::optional<std::string>>(5));
            r.error = TRY(row.get<std::optional<std::string>>(6));
            out.push_back(std::move(r));
            return {};
        },
        job_id, limit));
    return out;
}

Result<PushPopupData> get_push_popup_data(DbHandle& db, std::int64_t log_id) {
    auto guard = TRY(lock_conn(db));
    auto missing = [log_id] {
        return fail(AppError::not_found(fmt::format("推送记录 #{} 不存在", log_id)));
    };
    // The inner join supplies the job's name, so a run whose job row no longer exists yields no
    // row and is reported as missing.
    auto stmt = guard->prepare(
        "SELECT j.name, l.status, l.run_at, l.payload, l.error FROM push_run_logs l "
        "JOIN push_jobs j ON j.id = l.job_id WHERE l.id = ?1");
    if (!stmt || !stmt->bind(1, log_id)) return missing();
    auto stepped = stmt->step();
    if (!stepped || !*stepped) return missing();
    auto name = stmt->get<std::string>(0);
    auto status = stmt->get<std::string>(1);
    auto run_at = stmt->get<std::string>(2);
    auto payload = stmt->get<std::optional<std::string>>(3);
    auto error = stmt->get<std::optional<std::string>>(4);
    // For payload and error this tests whether the read worked, not whether there is a value: a
    // NULL column is a successful read holding an empty optional and passes.
    if (!name || !status || !run_at || !payload || !error) return missing();
    PushPopupData data;
    data.name = std::move(*name);
    data.status = std::move(*status);
    data.run_at = std::move(*run_at);
    // Only NULL moves on to the next choice. A payload stored as an empty string still wins and
    // gives empty content, even when the run also has an error text.
    if (*payload)
        data.content = std::move(**payload);
    else if (*error)
        data.content = std::move(**error);
    else
        data.content = kNoContent;
    return data;
}

Result<std::int64_t> insert_push_run_log(DbHandle& db, std::int64_t job_id,
                                         const std::string& run_at, const std::string& status,
                                         std::int32_t item_count,
                                         const std::optional<std::string>& payload,
                                         const std::optional<std::string>& error) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "INSERT INTO push_run_logs (job_id, run_at, status, item_count, payload, error) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        job_id, run_at, status, std::int64_t{item_count}, payload, error));
    return guard->last_insert_rowid();
}

Result<std::optional<std::string>> peek_next_push_run_at(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    // MIN over no matching rows still returns one row, holding NULL, which becomes an empty
    // optional instead of a no-rows error. The stored texts are compared as text, so the earliest
    // time comes first only while they share one sortable layout.
    return TRY(guard->query_value<std::optional<std::string>>(
        "SELECT MIN(next_run_at) FROM push_jobs WHERE enabled = 1 AND next_run_at IS NOT NULL"));
}

// datetime() brings the stored time to the layout of the clock side, so a 'T' separator or missing
// seconds do not disturb the comparison. A text it cannot parse becomes NULL and the job is not
// selected. A run set for 09:00 is due from 09:00:00 on.
Result<std::vector<PushJob>> list_due_push_jobs(DbHandle& db) {
    return jobs_where(db,
                      "WHERE enabled = 1 AND next_run_at IS NOT NULL AND "
                      "datetime(next_run_at) <= datetime('now','localtime')");
}

// Leaves updated_at alone, unlike the edits above, so a run does not look like a change to the
// job. Passing none for next_run_at takes the job off the schedule while it stays enabled. An
// unknown id changes nothing and is still a success.
Result<void> advance_push_job(DbHandle& db, std::int64_t id, const std::string& run_at,
                              const std::optional<std::string>& next_run_at) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute("UPDATE push_jobs SET last_run_at = ?2, next_run_at = ?3 WHERE id = ?1", id,
                       run_at, next_run_at));
    return {};
}

}  // namespace velmora::database::push
