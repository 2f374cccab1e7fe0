// The sync_history rows of the snapshot backup: one per export, push, pull
// and import. Export and push write two phases (begun before the work,
// finished with its result); pull and import write one complete row after
// the database is back. Writing a row never changes the outcome of the run
// it describes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/sync_package.h"

namespace velmora::state {
struct AppState;
}

namespace velmora::services::sync {

// A row as the UI receives it.
struct SyncHistoryItem {
    std::int64_t id = 0;
    std::string direction;
    std::string started_at;
    std::optional<std::string> finished_at;
    bool success = false;
    std::optional<std::string> error;
    std::string stats_json;
};
nlohmann::ordered_json to_json(const SyncHistoryItem& item);

// The statistics as stored: compact JSON in the record's key order.
Result<std::string> stats_json(const SyncStats& stats);

// A new unfinished row of `direction` ("export", "push", "pull", "import")
// started now; its id.
Result<std::int64_t> begin_history(database::DbHandle& db, std::string_view direction);
// Finishes the row now with these values.
Result<void> update_history(database::DbHandle& db, std::int64_t id, bool success,
                            const std::optional<std::string>& error, std::string_view stats);
// Finishes the row from the run's result; its own failure is ignored.
void finish_history(database::DbHandle& db, std::int64_t id, const Result<SyncResult>& result);

// One complete row finished now.
Result<void> insert_history(database::DbHandle& db, std::string_view direction,
                            std::string_view started_at, bool success,
                            const std::optional<std::string>& error, std::string_view stats);
// The row of a pull or an import, written after the database is back: the
// manifest's statistics, or the failure's display text. A failed insert is
// logged as "[sync] 写入同步历史失败（不影响导入结果）: {}" and passed over.
void record_history(state::AppState& state, std::string_view direction, std::string_view started_at,
                    const Result<SyncManifest>& result);

// The newest `limit` rows, newest first.
Result<std::vector<SyncHistoryItem>> list_history(database::DbHandle& db, std::uint64_t limit);

}  // namespace velmora::services::sync
