/*
 * Reads, upserts and deletes single rows of app_config, each call under its own hold of the
 * connection lock, and resolves one shared setting to a time of day.
 */
#include "database/app_config.h"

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

Result<bool> delete_config_key(DbHandle& db, std::string_view key) {
    auto conn = TRY(lock_conn(db));
    auto removed = TRY(conn->execute("DELETE FROM app_config WHERE key = ?1", key));
    return removed > 0;
}

std::string all_day_time(const std::optional<std::string>& stored) {
    if (!stored) return kDefaultAllDayTime;
    // Only the length is tested: "08:30" becomes "08:30:00", while "8:30" has 4 bytes and passes
    // through as it stands.
    if (stored->size() == 5) return *stored + ":00";
    return *stored;
}

std::string all_day_reminder_time(DbHandle& db) {
    auto stored = get_value(db, kAllDayReminderTimeKey);
    // The error of a failed read is dropped here, which is why this function can return a plain
    // string instead of a Result.
    return all_day_time(stored ? *stored : std::nullopt);
}

}  // namespace velmora::database::app_config
