// Whole-database copies used by the backups.
#pragma once

#include <filesystem>

#include "error.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync {

// Copies the database of `conn` to `target` with VACUUM INTO through
// "<target>.tmp" and a rename, so the target is never half-written.
Result<void> vacuum_into(vl_core::sql::Connection& conn, const std::filesystem::path& target);

}  // namespace velmora::services::sync
