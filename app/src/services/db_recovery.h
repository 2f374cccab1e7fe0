// Start-up recovery of a database file that SQLite finds corrupt. The damaged
// file and its -wal and -shm companions are put aside under ".corrupt-" names
// (never deleted: the write-ahead log may hold the last changes), the newest
// usable automatic backup (".bak-") beside it is restored, or a new empty
// database is started when none works, and a notice for the UI is left in
// ".db_recovery_notice.json". Runs once, before anything else uses the file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::db_recovery {

inline constexpr const char* kLogTarget = "velmora_lib::services::db_recovery";

inline constexpr std::string_view kNoticeFileName = ".db_recovery_notice.json";
// Follows the database file name in the name of an automatic backup.
inline constexpr std::string_view kBackupInfix = ".bak-";
// Follows the database file name in the name of an archived damaged file.
inline constexpr std::string_view kCorruptInfix = ".corrupt-";

// What the UI is told after a recovery.
struct RecoveryNotice {
    // The first file archived (normally the damaged main file's archive).
    std::optional<std::filesystem::path> archived_path;
    // The backup restored; none when the program started with an empty database.
    std::optional<std::filesystem::path> restored_from;
    // The display text of the open error that started the recovery.
    std::string error;
    // Local time when the recovery started, "%Y-%m-%d %H:%M:%S".
    std::string at;
};

// {archivedPath, restoredFrom, error, at}, paths as display text.
nlohmann::ordered_json to_json(const RecoveryNotice& notice);

// Puts the damaged files aside and opens the newest usable backup, or a new
// empty database. Errors only when the damaged files cannot be archived or
// the empty database cannot be opened; the directory is then as before.
Result<std::unique_ptr<database::DbHandle>> recover(const std::filesystem::path& db_path,
                                                    const AppError& open_error);

// The file operations of the archiving, replaceable so that tests can make a
// single rename or copy fail.
struct ArchiveFileOps {
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec)>
        rename;
    // Copies to a target that does not exist yet.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec)>
        copy;
};

// The real file system.
const ArchiveFileOps& real_file_ops();

// Moves the database file and its -wal and -shm companions to
// "<name>.corrupt-<local time>[-N]<suffix>" beside them, all three under one
// name that no earlier archive uses. Returns the first archive made, or none
// when neither the database nor its -wal exists. A -wal that cannot be moved
// is copied; when that fails too, the main file is moved back and the call
// fails, so the log is never lost.
Result<std::optional<std::filesystem::path>> archive_corrupt_files(
    const std::filesystem::path& db_path, const ArchiveFileOps& ops = real_file_ops());

// Writes the notice beside the database, replacing an earlier one. Failures
// are only logged.
void write_recovery_notice(const std::filesystem::path& db_path, const RecoveryNotice& notice);

// The path with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace velmora::services::db_recovery
