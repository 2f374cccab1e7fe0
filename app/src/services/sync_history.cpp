/*
 * Writes and reads sync_history rows, each call taking the connection lock for itself. A run is
 * recorded either in two steps, where begin_history returns the id that finish_history later
 * passes to update_history, or in one step, where record_history calls insert_history. Both routes
 * reduce a Result to the same columns: success with statistics, or failure with display text and
 * "{}". list_history turns rows back into items, which to_json shapes for output.
 */
#include "services/sync_history.h"

#include "state/app_state.h"
#include "vl_core/log.h"

namespace velmora::services::sync {

namespace log = vl_core::log;

namespace {
// The rows are written for the sync commands' runs and logged under their target.
constexpr const char* kCommandsLogTarget = "velmora_lib::commands::sync";
}  // namespace

// The ordered object keeps its keys in the order they are set here. An empty finished_at or error
// becomes an explicit null, so the key is present either way. statsJson stays a string holding
// JSON text; it is not parsed into a nested object.
nlohmann::ordered_json to_json(const SyncHistoryItem& item) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = item.id;
    j["direction"] = item.direction;
    j["startedAt"] = item.started_at;
    j["finishedAt"] = item.finished_at ? nlohmann::ordered_json(*item.finished_at) : nullptr;
    j["success"] = item.success;
    j["error"] = item.error ? nlohmann::ordered_json(*item.error) : nullptr;
    j["statsJson"] = item.stats_json;
    return j;
}

Result<std::string> stats_json(const SyncStats& stats) {
    return stats_text(stats);
}

Result<std::int64_t> begin_history(database::DbHandle& db, std::string_view direction) {
    auto conn = TRY(database::lock_conn(db));
    // These are placeholders until update_history overwrites them: a run that dies in between
    // stays listed as not successful, with empty statistics.
    TRY(
        conn->execute("INSERT INTO sync_history (direction, started_at, success, stats_json) "
                      "VALUES (?1, datetime('now', 'localtime'), 0, '{}')",
                      direction));
    // The rowid belongs to the connection's latest insert, so it must be read while conn is still
    // held.
    return conn->last_insert_rowid();
}

Result<void> update_history(database::DbHandle& db, std::int64_t id, bool success,
                            const std::optional<std::string>& error, std::string_view stats) {
    auto conn = TRY(database::lock_conn(db));
    TRY(conn->execute(
        "UPDATE sync_history SET finished_at = datetime('now', 'localtime'), success = ?1, "
        "error = ?2, stats_json = ?3 WHERE id = ?4",
        success ? 1 : 0, error, stats, id));
    return {};
}

void finish_history(database::DbHandle& db, std::int64_t id, const Result<SyncResult>& result) {
    if (result) {
        // Statistics that cannot be serialized do not turn a successful run into a failed one; the
        // row then stores "{}".
        auto stats = stats_json(result->stats);
        (void)update_history(db, id, true, std::nullopt, stats ? *stats : std::string("{}"));
    } else {
        (void)update_history(db, id, false, result.error().display(), "{}");
    }
}

Result<void> insert_history(database::DbHandle& db, std::string_view direction,
                            std::string_view started_at, bool success,
                            const std::optional<std::string>& error, std::string_view stats) {
    auto conn = TRY(database::lock_conn(db));
    // started_at is stored as the caller's text and list_history sorts on it, so it needs the
    // layout datetime() produces, YYYY-MM-DD HH:MM:SS, to fall in order beside rows from
    // begin_history.
    TRY(conn->execute(
        "INSERT INTO sync_history (direction, started_at, finished_at, success, error, "
        "stats_json) VALUES (?1, ?2, datetime('now', 'localtime'), ?3, ?4, ?5)",
        direction, started_at, success ? 1 : 0, error, stats));
    return {};
}

void record_history(state::AppState& state, std::string_view direction, std::string_view started_at,
                    const Result<SyncManifest>& result) {
    Result<void> written;
    if (result) {
        auto stats = stats_json(result->stats);
        written = insert_history(*state.db, direction, started_at, true, std::nullopt,
                                 stats ? *stats : std::string("{}"));
    } else {
        written =
            insert_history(*state.db, direction, started_at, false, result.error().display(), "{}");
    }
    if (!written)
        log::warn(kCommandsLogTarget, "[sync] 写入同步历史失败（不影响导入结果）: {}",
                  written.error().display());
}

Result<std::vector<SyncHistoryItem>> list_history(database::DbHandle& db, std::uint64_t limit) {
    // SQLite's LIMIT is signed: a larger limit means every row.
    std::int64_t bound = limit > static_cast<std::uint64_t>(INT64_MAX)
                             ? INT64_MAX
                             : static_cast<std::int64_t>(limit);
    auto conn = TRY(database::lock_conn(db));
    // The template types follow the SELECT's column order and must change with it. The extra
    // parentheses keep the commas between them from splitting TRY's argument.
    auto rows =
        TRY((conn->query_rows<std::int64_t, std::string, std::string, std::optional<std::string>,
                              std::int64_t, std::optional<std::string>, std::string>(
            "SELECT id, direction, started_at, finished_at, success, error, stats_json "
            "FROM sync_history ORDER BY started_at DESC LIMIT ?1",
            bound)));
    std::vector<SyncHistoryItem> items;
    items.reserve(rows.size());
    // Binding by non-const reference lets the strings be moved out of rows, which is not used
    // again.
    for (auto& [id, direction, started, finished, success, error, stats] : rows)
        items.push_back({id, std::move(direction), std::move(started), std::move(finished),
                         success != 0, std::move(error), std::move(stats)});
    return items;
}

}  // namespace velmora::services::sync
