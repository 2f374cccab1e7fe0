/*
 * Handles the choice of data directory, the record of a pending move, the first-run hint, the
 * database recovery notice and the inspection of a folder the user may pick. The pointer and the
 * migration marker are reached through the default data directory, whereas the hint and the notice
 * use the directory now in use, taken from the application state. A move is recorded as a Pending
 * marker, which can later be read, reset for another try or cancelled. Inspection counts notes in
 * a temporary copy, so SQLite does not open the inspected database in place.
 */
#include "commands/data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/app_config.h"
#include "database/mod.h"
#include "database/notes.h"
#include "services/data_dir.h"
#include "services/data_dir_migration.h"
#include "services/isolated_read.h"
#include "state/app_state.h"
#include "util/json_null.h"
#include "util/local_time.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::commands::data_dir {

namespace fs = std::filesystem;
namespace dd = services::data_dir;
namespace log = vl_core::log;

namespace {

// The hint counts as dismissed as soon as this key has any value; the "1" that is written is not
// compared.
constexpr std::string_view kHintDismissedKey = "data_dir.first_run_hint_dismissed";

// Gives the folder that holds the pointer and the marker, which need not be the one in use. The
// service's error is rewrapped because commands return CommandError.
ArgResult<fs::path> default_dir(Invocation& inv) {
    auto* app = TRY(checked_app_handle(inv));
    auto dir = dd::default_data_dir(*app);
    if (!dir) return std::unexpected(CommandError(dir.error()));
    return *dir;
}

// Adapts a service call without a value to a command answer: null on success, the error otherwise.
CommandResult done(const Result<void>& result) {
    if (!result) return std::unexpected(CommandError(result.error()));
    return Json(nullptr);
}

// ---- pointer and migration -------------------------------------------------

CommandResult get_data_dir_info(Invocation& inv) {
    fs::path dir = TRY(default_dir(inv));
    auto resolved = TRY(dd::resolve_data_dir(dir));
    return dd::to_json(resolved);
}

CommandResult set_pending_data_dir(Invocation& inv) {
    fs::path dir = TRY(default_dir(inv));
    std::string new_path = TRY(arg_text(inv, "newPath"));
    return done(dd::check_target_dir(dir, new_path));
}

CommandResult clear_pending_data_dir(Invocation& inv) {
    fs::path dir = TRY(default_dir(inv));
    return done(dd::clear_pointer_file(dir));
}

// Validates a move from the directory in use to newPath and records it as Pending. The checks run
// from the cheapest refusal to the target check, and each returns before the marker is written, so
// a refused request leaves no new marker.
CommandResult set_pending_data_dir_with_migration(Invocation& inv) {
    fs::path dir = TRY(default_dir(inv));
    state::AppState* state = TRY(app_state(inv));
    std::string new_path = TRY(arg_text(inv, "newPath"));
    bool replace_existing = TRY(arg_bool(inv, "replaceExisting"));

    const fs::path current(state->data_dir);
    // Trimmed once here, so that the comparison, the search for a database and the marker all see
    // the same path.
    const std::string target(vl_core::trim_white_space(new_path));
    if (dd::same_dir(current, target)) {
        return std::unexpected(
            CommandError(AppError::invalid_input("新数据目录与当前数据目录相同，无需迁移")));
    }
    // An unreadable source is reported now, while the user is still there to choose, and not when
    // the move is due.
    TRY(dd::check_source_readable(current));
    // A target that already holds a database needs explicit consent. With replaceExisting true,
    // the folder is not examined for one.
    if (!replace_existing && dd::dir_has_database(target)) {
        return std::unexpected(
            CommandError(AppError::invalid_input("目标目录里已有Velmora数据，为避免覆盖，已取消迁移"
                                                 "。请选择直接使用该目录的数据，或确认替换")));
    }
    TRY(dd::check_target_dir(dir, new_path));

    dd::MigrationMarker marker;
    marker.from = dd::display_path(current);
    marker.to = target;
    marker.status = dd::MigrationStatus::Pending;
    // Both times start out equal; a retry later changes only updated_at, so started_at keeps the
    // time of the first request.
    marker.started_at = dd::local_time_text();
    marker.updated_at = marker.started_at;
    TRY(dd::write_migration_marker(dir, marker));
    log::info(dd::kLogTarget, "[migration] 已写入 marker: {} → {}", marker.from, marker.to);
    return Json(nullptr);
}

CommandResult cancel_pending_migration(Invocation& inv) {
    fs::path dir = TRY(default_dir(inv));
    auto marker = TRY(dd::read_migration_marker(dir));
    // The marker knows the source directory, so the pointer can be set back to it. Without a
    // marker there is no such path, and the pointer file is cleared instead.
    if (marker) {
        TRY(dd::rollback_pointer(dir, marker->from));
    } else {
        TRY(dd::clear_pointer_file(dir));
    }
    // Comes last on purpose of recovery: if restoring the pointer fails, the marker with the
    // source path is still there for another cancel.
    TRY(dd::remove_migration_marker(dir));
    log::info(dd::kLogTarget, "[migration] 已取消迁移：指针回滚到源目录 + 删除 marker");
    return Json(nullptr);
}

CommandResult retry_pending_migration(Invocation& inv) {
    fs::path dir = TRY(default_dir(inv));
    auto read = TRY(dd::read_migration_marker(dir));
    // A retry reuses the paths of an earlier request, so without a marker there is nothing to
    // repeat and the answer is an error.
    if (!read) {
        return std::unexpected(CommandError(AppError::not_found("没有待重试的迁移记录")));
    }
    dd::MigrationMarker marker = std::move(*read);
    marker.status = dd::MigrationStatus::Pending;
    // The old failure text is cleared along with the status, so a Pending marker does not carry
    // the error of the previous attempt.
    marker.last_error.reset();
    marker.updated_at = dd::local_time_text();
    TRY(dd::write_migration_marker(dir, marker));
    TRY(dd::check_target_dir(dir, marker.to));
    log::info(dd::kLogTarget, "[migration] 已重置为待迁移: {} → {}", marker.from, marker.to);
    return Json(nullptr);
}

CommandResult get_migration_marker(Invocation& inv) {
    fs::path dir = TRY(default_dir(inv));
    auto marker = TRY(dd::read_migration_marker(dir));
    if (!marker) return Json(nullptr);
    return dd::to_json(*marker);
}

// ---- first-run hint ----------------------------------------------------------

Result<std::int64_t> count_tasks(database::DbHandle& db) {
    // Counts every row of the table, whatever its state, so a single task is enough to suppress
    // the first-run hint.
    auto guard = TRY(database::lock_conn(db));
    return TRY(guard->query_value<std::int64_t>("SELECT COUNT(*) FROM tasks"));
}

CommandResult get_first_run_data_hint(Invocation& inv) {
    state::AppState* state = TRY(app_state(inv));
    // While a recovery notice exists the hint stays hidden, even if the database is empty. The
    // test comes first and saves the counts and the settings lookup.
    if (dd::read_recovery_notice(state->data_dir)) return Json(false);
    fs::path dir = TRY(default_dir(inv));
    auto resolved = TRY(dd::resolve_data_dir(dir));
    std::int64_t notes = TRY(database::notes::count_notes(*state->db));
    std::int64_t tasks = TRY(count_tasks(*state->db));
    auto dismissed = TRY(database::app_config::get_value(*state->db, kHintDismissedKey));
    // All conditions must hold: the default directory is in use, it is not flagged missing, the
    // hint was not dismissed, and there are no notes and no tasks. One note with zero tasks
    // already gives false.
    bool show = resolved.source == dd::DataDirSource::Default && !resolved.missing_dir &&
                !dismissed && notes == 0 && tasks == 0;
    return Json(show);
}

CommandResult dismiss_first_run_data_hint(Invocation& inv) {
    state::AppState* state = TRY(app_state(inv));
    return done(database::app_config::set_value(*state->db, kHintDismissedKey, "1"));
}

// ---- recovery notice -----------------------------------------------------------

CommandResult get_db_recovery_notice(Invocation& inv) {
    state::AppState* state = TRY(app_state(inv));
    auto notice = dd::read_recovery_notice(state->data_dir);
    if (!notice) return Json(nullptr);
    return dd::to_json(*notice);
}

CommandResult dismiss_db_recovery_notice(Invocation& inv) {
    state::AppState* state = TRY(app_state(inv));
    const fs::path notice = fs::path(state->data_dir) / dd::kRecoveryNoticeFile;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone is still found and
    // removed. If there is no notice, dismissing it succeeds.
    if (fs::exists(fs::symlink_status(notice, ec))) {
        fs::remove(notice, ec);
        if (ec) return std::unexpected(CommandError(AppError(ec)));
    }
    return Json(nullptr);
}

// ---- inspection ------------------------------------------------------------------

// The live notes of the copy, through a read-only connection that trusts
// nothing in the foreign file's schema.
std::optional<std::int64_t> count_live_notes(const fs::path& copy) {
    sqlite3* db = nullptr;
    std::optional<std::int64_t> count;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
        // With an untrusted schema, SQLite keeps views and triggers from calling functions that
        // are not marked harmless.
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM notes WHERE is_deleted = 0", -1, &stmt,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // Set only when a row was read. A file that does not open or has no fitting notes
            // table leaves the count empty, which is different from 0.
            count = sqlite3_column_int64(stmt, 0);
        }
        // Also correct after a failed prepare, because finalizing a null statement does nothing.
        sqlite3_finalize(stmt);
    }
    // Outside the if because SQLite usually hands back a handle even when opening fails, and that
    // handle must be closed too.
    sqlite3_close_v2(db);
    return count;
}

fs::path temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the pattern would become relative to
    // the working directory.
    if (tmp != nullptr && *tmp != '\0') return tmp;
    return "/tmp";
}

std::optional<std::int64_t> count_in_scratch(const fs::path& db_path, const fs::path& wal_path,
                                             bool db_exists, bool wal_exists) {
    std::string pattern = (temp_root() / fmt::format("vl_inspect_{}_{}_XXXXXX", ::getpid(),
                                                     INSPECT_COUNTER.fetch_add(1)))
                              .string();
    // mkdtemp: a fresh folder of mode 0700, so no other user can see the
    // copy of the database or plant anything in its place.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    // Must follow mkdtemp, which replaces the X characters in the pattern with the real name.
    const fs::path scratch(pattern);
    std::optional<std::int64_t> count;
    // A file that does not exist counts as copied, but a failed copy of one that does gives no
    // count. The log is named after the copied database because SQLite looks for "inspect.db-wal"
    // beside "inspect.db"; without it, changes not yet merged into the main file would be missed.
    bool copied =
        (!db_exists || services::copy_file_isolated(db_path, scratch / "inspect.db")) &&
        (!wal_exists || services::copy_file_isolated(wal_path, scratch / "inspect.db-wal"));
    if (copied) count = count_live_notes(scratch / "inspect.db");
    std::error_code ignored;
    // Removes the copies and whatever SQLite added beside them. A cleanup failure does not discard
    // the count.
    fs::remove_all(scratch, ignored);
    return count;
}

CommandResult inspect_data_dir(Invocation& inv) {
    std::string path = TRY(arg_text(inv, "path"));
    return to_json(inspect_dir(path));
}

}  // namespace

// Unknown values become null, so the UI can tell a count that could not be made from a noteCount
// of 0.
nlohmann::ordered_json to_json(const DataDirInspect& inspect) {
    Json j;
    j["hasDb"] = inspect.has_db;
    j["noteCount"] = util::or_null(inspect.note_count);
    j["sizeBytes"] = inspect.size_bytes;
    j["modifiedAt"] = util::or_null(inspect.modified_at);
    return j;
}

// Gathers size and time from the two database files, then takes the note count from a copy. A
// folder with neither file is no error: it gives size 0 and no count or time.
DataDirInspect inspect_dir(std::string_view path_text) {
    const fs::path folder{std::string(vl_core::trim_white_space(path_text))};
    const fs::path db_path = folder / "app.db";
    const fs::path wal_path = folder / "app.db-wal";
    DataDirInspect out;
    std::optional<std::time_t> newest;
    for (const fs::path& p : {db_path, wal_path}) {
        struct stat st {};
        // A file that cannot be examined is skipped and adds nothing. With 4096 bytes in app.db
        // and no log, the size is 4096.
        if (::stat(p.c_str(), &st) != 0) continue;
        out.size_bytes += static_cast<std::uint64_t>(st.st_size);
        // Keeps the later of the two times, since recent writes may have touched only the log.
        if (!newest || st.st_mtime >= *newest) newest = st.st_mtime;
    }
    out.has_db = dd::dir_has_database(folder);
    std::error_code ec;
    bool db_exists = fs::exists(db_path, ec);
    bool wal_exists = fs::exists(wal_path, ec);
    // A log without its database also gets here, but the read-only open cannot create the missing
    // file, so the count stays empty.
    if (db_exists || wal_exists) {
        out.note_count = count_in_scratch(db_path, wal_path, db_exists, wal_exists);
    }
    if (newest) out.modified_at = util::local_time_text(*newest, "%Y-%m-%d %H:%M:%S");
    return out;
}

}  // namespace velmora::commands::data_dir

namespace velmora::commands {

// The using directive also reaches the handlers in the unnamed namespace inside data_dir. The hint
// and the inspection, which count rows, are the Async entries.
void register_data_dir_commands(std::vector<CommandEntry>& table) {
    using namespace data_dir;
    table.push_back({"get_data_dir_info", Mode::Sync, get_data_dir_info});
    table.push_back({"set_pending_data_dir", Mode::Sync, set_pending_data_dir});
    table.push_back({"clear_pending_data_dir", Mode::Sync, clear_pending_data_dir});
    table.push_back(
        {"set_pending_data_dir_with_migration", Mode::Sync, set_pending_data_dir_with_migration});
    table.push_back({"cancel_pending_migration", Mode::Sync, cancel_pending_migration});
    table.push_back({"retry_pending_migration", Mode::Sync, retry_pending_migration});
    table.push_back({"get_migration_marker", Mode::Sync, get_migration_marker});
    table.push_back({"get_first_run_data_hint", Mode::Async, get_first_run_data_hint});
    table.push_back({"dismiss_first_run_data_hint", Mode::Sync, dismiss_first_run_data_hint});
    table.push_back({"inspect_data_dir", Mode::Async, inspect_data_dir});
    table.push_back({"get_db_recovery_notice", Mode::Sync, get_db_recovery_notice});
    table.push_back({"dismiss_db_recovery_notice", Mode::Sync, dismiss_db_recovery_notice});
}

}  // namespace velmora::commands
