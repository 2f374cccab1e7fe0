#include "database/app_config.h"

#include "services/tasks.h"

namespace velmora::database::app_config {

Result<std::optional<std::string>> get_value(DbHandle& db, std::string_view key) {
    auto conn = TRY(lock_conn(db));
    return TRY(
        conn->query_optional<std::string>("SELECT value FROM app_config WHERE key = ?1", key));
}

Result<void> set_value(DbHandle& db, std::string_view key, std::string_view value) {
    auto conn = TRY(lock_conn(db));
    TRY(conn->execute(
        "INSERT INTO app_config (key, value, updated_at) "
        "VALUES (?1, ?2, datetime('now', 'localtime')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value));
    return {};
}

std::string all_day_reminder_time(DbHandle& db) {
    namespace svc = services::tasks;
    auto stored = get_value(db, svc::kAllDayReminderTimeKey);
    return svc::all_day_time(stored ? *stored : std::nullopt);
}

}  // namespace velmora::database::app_config
