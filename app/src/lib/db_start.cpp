/*
 * Turns the result of opening the database into a usable handle or a reported end of the process.
 * open_database() passes the result to finish_database_open(), which sorts it into success,
 * corruption, a too-new schema or another failure. Only corruption leads to the recovery; each
 * path that fails logs first, then writes one banner and ends in give_up().
 */
#include "lib/db_start.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "crash_handler/crash_handler.h"
#include "services/data_dir.h"
#include "services/db_recovery.h"
#include "vl_core/log.h"

namespace velmora::lib {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using services::data_dir::display_path;

namespace {

void write_to_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

CommandRunner& runner_of(const DbStartDeps& deps) {
    return deps.runner ? *deps.runner : system_runner();
}

const ErrorWriter& writer_of(const DbStartDeps& deps) {
    // Static, because the function returns a reference and an ordinary local would be gone by
    // then; an empty deps.write_stderr selects it.
    static const ErrorWriter real = write_to_stderr;
    return deps.write_stderr ? deps.write_stderr : real;
}

// Ends the process with status 1 (or returns, under a test's exit).
std::unique_ptr<database::DbHandle> give_up(const DbStartDeps& deps) {
    if (deps.exit) {
        deps.exit(1);
    } else {
        std::exit(1);
    }
    return nullptr;
}

}  // namespace

std::string startup_failure_banner(std::string_view message) {
    return fmt::format("\n===== Velmora 无法启动 =====\n{}\n===========================\n",
                       message);
}

void print_startup_failure(std::string_view message) {
    print_startup_failure(message, write_to_stderr);
}

void print_startup_failure(std::string_view message, const ErrorWriter& write_stderr) {
    // The flag is raised before the text is written, so it already stands if the writer fails.
    crash_handler::STARTUP_FAILURE_REPORTED.exchange(true);
    write_stderr(startup_failure_banner(message));
}

bool is_corruption(const AppError& error) {
    if (error.kind() != ErrorKind::Database || !error.sqlite()) return false;
    const vl_core::sql::Error& e = *error.sqlite();
    if (e.kind_ != vl_core::sql::Error::Kind::Sqlite) return false;
    // Extended codes count as well: SQLite keeps the primary code in the low byte, so
    // SQLITE_CORRUPT_VTAB, 267, has the primary code 267 & 0xff = 11, which is SQLITE_CORRUPT.
    int primary = e.primary_code();
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string too_new_schema_message(std::string_view app_version, const fs::path& db_path,
                                   std::int32_t db_version, std::int32_t app_version_supported) {
    return fmt::format(
        "你的数据是用更新版本的Velmora保存的，当前安装的 v{} 打不开。\n"
        "（常见于还原系统或装回了旧版本）\n\n"
        "你的数据没有被改动，仍完整保存在：\n{}\n\n"
        "请安装最新版本的Velmora后再打开，官网：\n{}\n"
        "若确实要用旧版，请先整体备份上面这个目录。\n\n{}\n\n"
        "（数据格式版本 {}，当前应用最高支持 {}）",
        app_version, display_path(db_path), kDownloadPage, kDownloadHint, db_version,
        app_version_supported);
}

std::string open_failure_message(const AppError& error, const fs::path& db_path) {
    return fmt::format(
        "{}\n\n你的笔记没有被删除，数据库仍保存在：\n{}\n\n"
        "可以先关闭其他可能占用它的程序（如接入了Velmora的 AI 工具）、检查磁盘空间后重试。\n"
        "如果升级后一直打不开，请把这段内容发给开发者，并先不要删除这个目录。\n"
        "该目录下名为 app.db.before-upgrade-… 的文件是升级前的备份。",
        error.display(), display_path(db_path));
}

std::string recovery_failure_message(const AppError& error, const fs::path& db_path) {
    return fmt::format(
        "数据库文件损坏，自动恢复也没能进行：\n{}\n\n你的数据库文件没有被删除，仍在：\n{}\n\n"
        "请先不要删除这个目录。",
        error.display(), display_path(db_path));
}

bool ask_to_download(const std::string& message, CommandRunner& runner) {
    const std::string title(kUpgradeDialogTitle);
    const std::string yes(kDownloadButton);
    const std::string no(kCloseButton);
    // --no-markup makes zenity show the text literally; the database path in it may contain & or
    // <, which Pango markup would interpret.
    auto zenity = runner.run_and_wait({"zenity", "--question", "--no-markup", "--title", title,
                                       "--text", message, "--ok-label", yes, "--cancel-label", no});
    // Any exit code means that zenity ran, so its answer is final: 0 is yes, while 1, -1 or 128
    // plus a signal number count as no. kdialog is asked only when zenity could not be started.
    if (zenity) return *zenity == 0;
    auto kdialog = runner.run_and_wait({"kdialog", "--title", title, "--yes-label", yes,
                                        "--no-label", no, "--warningyesno", message});
    return kdialog && *kdialog == 0;
}

void report_schema_too_new(const AppError& error, const fs::path& db_path,
                           const DbStartDeps& deps) {
    // deps.app_version is the program's version text, while error.app_version() is the highest
    // schema version it supports, the app value given to AppError::schema_too_new().
    const std::string message =
        too_new_schema_message(deps.app_version, db_path, error.db_version(), error.app_version());
    // The terminal and the logs get the text first, for users without either dialog program.
    print_startup_failure(message, writer_of(deps));
    CommandRunner& runner = runner_of(deps);
    if (ask_to_download(message, runner)) {
        // spawn() does not wait, so the process can go on to its exit while the browser opens.
        runner.spawn({"xdg-open", std::string(kDownloadPage)});
    }
}

std::unique_ptr<database::DbHandle> finish_database_open(
    Result<std::unique_ptr<database::DbHandle>> opened, const fs::path& db_path,
    const DbStartDeps& deps) {
    if (opened) return std::move(*opened);
    // Refers into opened, which this function holds by value, so it stays valid up to the last
    // report.
    const AppError& error = opened.error();

    if (is_corruption(error)) {
        log::error(kDbStartLogTarget, "数据库打开失败: {}（进入恢复流程）", error.display());
        auto recovered = deps.recover ? deps.recover(db_path, error)
                                      : services::db_recovery::recover(db_path, error);
        if (recovered) return std::move(*recovered);
        log::error(kDbStartLogTarget, "数据库恢复失败，已放弃（数据未改动）: {}",
                   recovered.error().display());
        // The banner quotes the recovery's error; the error of the open itself went to the log
        // before the recovery began.
        print_startup_failure(recovery_failure_message(recovered.error(), db_path),
                              writer_of(deps));
        return give_up(deps);
    }

    // A locked database (SQLITE_BUSY), for example, lands here and not in the recovery, since its
    // file may be intact.
    log::error(kDbStartLogTarget,
               "数据库打不开但不是文件损坏，拒绝进入恢复流程（数据未被改动）: {}", error.display());
    if (error.kind() == ErrorKind::SchemaTooNew) {
        report_schema_too_new(error, db_path, deps);
    } else {
        print_startup_failure(open_failure_message(error, db_path), writer_of(deps));
    }
    return give_up(deps);
}

std::unique_ptr<database::DbHandle> open_database(const fs::path& db_path,
                                                  const DbStartDeps& deps) {
    return finish_database_open(database::DbHandle::open(db_path.string()), db_path, deps);
}

}  // namespace velmora::lib
