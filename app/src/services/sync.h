// The read side of the automatic backups that the start-up recovery restores
// from, and the check of a database file a backup or restore would use.
// (Whole-database copies are database::vacuum_into.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync {

// The automatic backups in a directory listing: regular files (symbolic
// links are not followed) whose UTF-8 name begins with `prefix` and ends
// neither with "-wal" nor with "-shm". Entries that cannot be read are
// skipped; the order is the listing's.
std::vector<std::filesystem::path> list_db_backup_files(std::filesystem::directory_iterator listing,
                                                        std::string_view prefix);

// Checks, read-only, that `path` is a database of this program whose notes can
// be read, and returns its schema version (user_version). Failures are Custom
// errors naming the step that failed. The file is not changed.
Result<std::int32_t> validate_app_database(const std::filesystem::path& path);

}  // namespace velmora::services::sync
