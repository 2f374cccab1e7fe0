// The settings table app_config: one text value per key. Every subsystem
// keeps its settings here under its own keys and parses its own values; the
// general functions never interpret a key or a value. The readers of
// settings that several subsystems share follow them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::app_config {

// The stored value of `key`; none when there is no such row.
Result<std::optional<std::string>> get_value(DbHandle& db, std::string_view key);

// Inserts or replaces the value of `key` and stamps updated_at with the local
// time; a new row gets created_at from the column default, an existing row
// keeps its own.
Result<void> set_value(DbHandle& db, std::string_view key, std::string_view value);

// Removes the row of `key`; true when a row was removed, false (and no
// error) when there was none.
Result<bool> delete_config_key(DbHandle& db, std::string_view key);

inline constexpr const char* kAllDayReminderTimeKey = "all_day_reminder_time";
inline constexpr const char* kDefaultAllDayTime = "09:00:00";

// The time of day of a date-only due date from the stored setting: none gives
// "09:00:00", a text of exactly 5 bytes ("HH:MM") gets ":00", any other text
// is used unchanged.
std::string all_day_time(const std::optional<std::string>& stored);

// The time of day that a date-only due date stands for, from the setting
// "all_day_reminder_time" (all_day_time's rule): "09:00:00" when it is
// absent or cannot be read. Takes the connection lock itself. The
// reminders, the completion of an occurrence and the sync pull use it.
std::string all_day_reminder_time(DbHandle& db);

}  // namespace velmora::database::app_config
