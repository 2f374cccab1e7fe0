// The settings table app_config: one text value per key. Every subsystem
// keeps its settings here under its own keys and parses its own values; these
// functions never interpret a key or a value.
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

}  // namespace velmora::database::app_config
