// What the start-up does with each outcome of opening the database: go on
// with a usable handle, recover a corrupt file, or end the process with
// status 1 after telling the user, in words that say no data was touched. A
// database written by a newer program gets a dialog (zenity, else kdialog)
// that can open the download page. Only the recovery ever moves the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "lib/command_runner.h"

namespace velmora::lib {

inline constexpr const char* kDbStartLogTarget = "velmora_lib";

inline constexpr std::string_view kDownloadPage = "https://velmora.app/download";
inline constexpr std::string_view kUpgradeDialogTitle = "Velmora - 需要升级应用";
inline constexpr std::string_view kDownloadButton = "打开官网下载";
inline constexpr std::string_view kCloseButton = "关闭";
inline constexpr std::string_view kDownloadHint = "点「打开官网下载」即可前往下载最新版。";

// Receives text meant for standard error.
using ErrorWriter = std::function<void(std::string_view)>;

// The recovery of a corrupt file: a usable handle or the reason it failed.
using RecoverFn = std::function<Result<std::unique_ptr<database::DbHandle>>(
    const std::filesystem::path& db_path, const AppError& open_error)>;

// What the outcomes need of the process. Empty members take the real thing.
struct DbStartDeps {
    // The program's configured version, named in the too-new message.
    std::string app_version;
    // Starts zenity, kdialog and xdg-open; null: system_runner().
    CommandRunner* runner = nullptr;
    // Ends the process; empty: std::exit. The program never gets control back;
    // a replacement that returns makes open_database() return null.
    std::function<void(int)> exit;
    // Empty: standard error.
    ErrorWriter write_stderr;
    // Empty: services::db_recovery::recover.
    RecoverFn recover;
};

// "\n===== Velmora 无法启动 =====\n{message}\n===========================\n"
std::string startup_failure_banner(std::string_view message);

// Marks the start failure as reported (crash_handler::STARTUP_FAILURE_REPORTED),
// so that the crash handler stays quiet, and writes the banner.
void print_startup_failure(std::string_view message);
void print_startup_failure(std::string_view message, const ErrorWriter& write_stderr);

// SQLite found the file damaged or no database at all (primary result code
// SQLITE_CORRUPT or SQLITE_NOTADB). Nothing else starts a recovery.
bool is_corruption(const AppError& error);

// The message of the too-new-schema report; its last line names both versions.
std::string too_new_schema_message(std::string_view app_version,
                                   const std::filesystem::path& db_path, std::int32_t db_version,
                                   std::int32_t app_version_supported);

// The generic report of a database that cannot be opened for another reason.
std::string open_failure_message(const AppError& error, const std::filesystem::path& db_path);

// The report of a corrupt database that the recovery could not repair.
std::string recovery_failure_message(const AppError& error, const std::filesystem::path& db_path);

// Asks with zenity, or with kdialog when zenity cannot be started, whether to
// open the download page; true when the user accepted.
bool ask_to_download(const std::string& message, CommandRunner& runner);

// The whole too-new-schema report short of the exit: banner, dialog and,
// when the user accepts, the download page in the browser.
void report_schema_too_new(const AppError& error, const std::filesystem::path& db_path,
                           const DbStartDeps& deps);

// Decides on an open's result: the handle (opened, or produced by the
// recovery of a corrupt file), or the report and deps.exit(1).
std::unique_ptr<database::DbHandle> finish_database_open(
    Result<std::unique_ptr<database::DbHandle>> opened, const std::filesystem::path& db_path,
    const DbStartDeps& deps);

// The start-up open of `db_path` followed by finish_database_open().
std::unique_ptr<database::DbHandle> open_database(const std::filesystem::path& db_path,
                                                  const DbStartDeps& deps);

}  // namespace velmora::lib
