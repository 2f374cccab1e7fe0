// The schema runner: brings a database file from the version in its
// user_version pragma to the current one, one numbered step at a time, and
// refuses files written by a newer program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "vl_core/sqlite.h"

namespace velmora::database::schema {

using vl_core::sql::Connection;

inline constexpr std::int32_t kCurrentVersion = 73;
inline constexpr const char* kLogTarget = "velmora_lib::database::schema";

// SQL expression that yields a fresh random identifier in the layout of a
// version-4 UUID; triggers and steps use it wherever a row needs one in SQL.
extern const std::string_view kRandomUuidSql;

// Registers vl_word_count, then runs every step due and writes each new version.
Result<void> migrate(Connection& conn);

// Like migrate(), but stops once the file reaches `target` (<= kCurrentVersion).
// Builds databases of older versions for tests and tools.
Result<void> migrate_to(Connection& conn, std::int32_t target);

vl_core::sql::Result<std::int32_t> read_user_version(Connection& conn);
vl_core::sql::Result<void> write_user_version(Connection& conn, std::int32_t version);

// Column names of `table` in table order ("PRAGMA table_info").
vl_core::sql::Result<std::vector<std::string>> table_columns(Connection& conn,
                                                             std::string_view table);

}  // namespace velmora::database::schema
