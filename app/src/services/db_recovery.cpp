/*
 * Gets the program running again after its database failed to open. recover lists the backups
 * beside the database and, newest first, checks one, archives whatever sits at the database path,
 * copies the backup there and opens it. The first that opens ends the search; when none does, the
 * path is archived once more and an empty database is opened. Archiving has to come before each
 * copy, since it clears the -wal and -shm that SQLite would otherwise pair with the new main file.
 * The notice is written only after an open has succeeded.
 */
#include "services/db_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "database/schema.h"
#include "services/data_dir.h"
#include "services/sync.h"
#include "util/local_time.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::db_recovery {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using data_dir::display_path;

namespace {

// The database file name as UTF-8 text; none when it has none or it is not UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& db_path) {
    std::string name = db_path.filename().string();
    // The name goes into archive names and the backup prefix as text, so other bytes are refused
    // here. recover then has no candidates, and archive_corrupt_files fails.
    if (name.empty() || !vl_core::sql::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The folder that holds the database; "." for a bare file name.
std::optional<fs::path> database_dir(const fs::path& db_path) {
    // "data/" has no last component and gives none, while "app.db" has an empty parent and gives
    // ".", which can be listed and joined like any other folder.
    if (!db_path.has_filename()) return std::nullopt;
    fs::path dir = db_path.parent_path();
    if (dir.empty()) return fs::path(".");
    return dir;
}

// "<dir>/<name>.corrupt-<stamp>", or with "-1", "-2", ... after the stamp when
// an earlier archive already took the name for the main file or a companion.
// Archives made within one second (two candidates of one recovery, or two
// recoveries) would otherwise replace each other, and the first of them is
// the user's original damaged database.
fs::path unique_archive_base(const fs::path& dir, const std::string& file_name,
                             const std::string& stamp) {
    // For "app.db" the tries are "app.db.corrupt-<stamp>", then "app.db.corrupt-<stamp>-1", "-2"
    // and so on. The companions share the base, so all three names must be free: a leftover "-wal"
    // of an earlier archive would otherwise be replaced by the rename.
    const std::string plain = fmt::format("{}{}{}", file_name, kCorruptInfix, stamp);
    for (unsigned n = 0;; ++n) {
        fs::path base = dir / (n == 0 ? plain : fmt::format("{}-{}", plain, n));
        if (!util::entry_exists(base) && !util::entry_exists(with_suffix(base, "-wal")) &&
            !util::entry_exists(with_suffix(base, "-shm"))) {
            return base;
        }
    }
}

std::expected<void, int> write_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, util::kPrivateFileMode);
    if (fd < 0) return std::unexpected(errno);
    if (!util::write_all(fd, bytes)) {
        // close may overwrite errno, so the error of the write is saved first.
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

// Copies a backup (and its -wal, when it has one) over the database path.
std::expected<void, std::error_code> copy_backup(const fs::path& candidate,
                                                 const fs::path& db_path) {
    std::error_code ec;
    fs::copy_file(candidate, db_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    // A -wal beside the backup may hold commits that are not yet in its main file. SQLite finds
    // the log by name, so it is stored under the database's own name plus "-wal". The -shm is not
    // copied, because SQLite rebuilds it from the log.
    fs::path wal = with_suffix(candidate, "-wal");
    if (util::entry_exists(wal)) {
        fs::copy_file(wal, with_suffix(db_path, "-wal"), fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(ec);
    }
    return {};
}

}  // namespace

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    // += extends the last component, "app.db" to "app.db-wal", where the / operator would add a
    // new component below it.
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

nlohmann::ordered_json to_json(const RecoveryNotice& n) {
    auto optional_path = [](const std::optional<fs::path>& p) -> nlohmann::ordered_json {
        // A missing path becomes null, so "no backup restored" stays distinct from any path text.
        if (!p) return nullptr;
        return display_path(*p);
    };
    nlohmann::ordered_json j;
    j["archivedPath"] = optional_path(n.archived_path);
    j["restoredFrom"] = optional_path(n.restored_from);
    j["error"] = n.error;
    j["at"] = n.at;
    return j;
}

// The function-local static lives until the program ends, so the reference can serve as the
// default argument of archive_corrupt_files. On POSIX the rename replaces an existing target
// without an error, which is why a free archive name is picked beforehand; the copy reports an
// error instead.
const ArchiveFileOps& real_file_ops() {
    static const ArchiveFileOps ops{
        [](const fs::path& from, const fs::path& to, std::error_code& ec) {
            fs::rename(from, to, ec);
        },
        [](const fs::path& from, const fs::path& to, std::error_code& ec) {
            fs::copy_file(from, to, fs::copy_options::none, ec);
        },
    };
    return ops;
}

Result<std::optional<fs::path>> archive_corrupt_files(const fs::path& db_path,
                                                      const ArchiveFileOps& ops) {
    // A lone -shm holds no data worth an archive, so it does not count and stays where it is.
    if (!util::entry_exists(db_path) && !util::entry_exists(with_suffix(db_path, "-wal"))) {
        return std::optional<fs::path>{};
    }
    const std::string stamp = util::local_time_text("%Y%m%d-%H%M%S");
    auto file_name = utf8_file_name(db_path);
    if (!file_name) return fail(AppError::custom("数据库路径异常，无法留档"));
    auto dir = database_dir(db_path);
    if (!dir) return fail(AppError::custom("数据库路径异常，无法定位目录"));

    const fs::path base = unique_archive_base(*dir, *file_name, stamp);
    std::optional<fs::path> first;
    std::optional<std::pair<fs::path, fs::path>> main_moved;  // (original, archive)

    // The main file goes first: if it cannot be moved, nothing has changed yet, and if the -wal
    // fails after it, there is just one rename to undo. The -shm comes last because its failure
    // does not end the call.
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
        const fs::path source = with_suffix(db_path, suffix);
        if (!util::entry_exists(source)) continue;
        const fs::path target = with_suffix(base, suffix);
        std::error_code ec;
        ops.rename(source, target, ec);
        if (!ec) {
            log::info(kLogTarget, "[db-recovery] 已留档 {} → {}", display_path(source),
                      display_path(target));
            if (suffix.empty()) main_moved.emplace(source, target);
            // With a main file this keeps that file's archive; without one the archive of the -wal
            // becomes the answer.
            if (!first) first = target;
            continue;
        }
        if (suffix.empty()) {
            return fail(AppError::custom(fmt::format("无法移走损坏的数据库文件 {}: {}",
                                                     display_path(source), ec.message())));
        }
        if (suffix == "-shm") {
            // The shared-memory index holds nothing that is not in the files.
            log::warn(kLogTarget, "[db-recovery] 留档 {} 失败（尝试直接删除）: {}",
                      display_path(source), ec.message());
            std::error_code ignored;
            fs::remove(source, ignored);
            continue;
        }

        // The write-ahead log may hold the newest changes: copy it, and give
        // up with everything put back when even that fails.
        log::warn(kLogTarget, "[db-recovery] 留档 {} 改名失败，改为复制: {}", display_path(source),
                  ec.message());
        std::error_code copy_ec;
        ops.copy(source, target, copy_ec);
        // The copy is only half of a move. A source that cannot be removed counts as a failure
        // too, because the old log would stay beside the database that is put there next; copy_ec
        // therefore carries the result of both steps.
        if (!copy_ec) fs::remove(source, copy_ec);
        if (!copy_ec) {
            log::info(kLogTarget, "[db-recovery] 已复制留档 {} → {}", display_path(source),
                      display_path(target));
            if (!first) first = target;
            continue;
        }
        // The original -wal is still in place, so its copy, whole or partial, is dropped and the
        // main file goes back beside it. The two belong together: the main file alone may lack the
        // latest commits.
        std::error_code ignored;
        fs::remove(target, ignored);
        if (main_moved) {
            std::error_code back_ec;
            ops.rename(main_moved->second, main_moved->first, back_ec);
            if (back_ec) {
                log::error(kLogTarget, "[db-recovery] 撤回主文件留档失败，请手动把 {} 改回 {}: {}",
                           display_path(main_moved->second), display_path(main_moved->first),
                           back_ec.message());
            }
        }
        return fail(AppError::custom(fmt::format(
            "数据库的 WAL 文件被其他程序占用，无法安全留档（{}）。为避免丢失其中未保存的笔记，"
            "这次没有做任何改动；请关闭可能占用它的程序（如接入了Velmora的 AI 工具）后重新打开",
            copy_ec.message())));
    }
    return first;
}

void write_recovery_notice(const fs::path& db_path, const RecoveryNotice& notice) {
    auto dir = database_dir(db_path);
    if (!dir) return;
    std::string text;
    try {
        // dump throws on text that is not UTF-8 by default; with replace, such bytes of the error
        // text become U+FFFD and the notice is still written.
        text = to_json(notice).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "[db-recovery] 写恢复提示失败: {}", e.what());
        return;
    }
    if (auto written = write_file(*dir / kNoticeFileName, text); !written) {
        log::warn(kLogTarget, "[db-recovery] 写恢复提示失败: {}",
                  std::error_code(written.error(), std::generic_category()).message());
    }
}

Result<std::unique_ptr<database::DbHandle>> recover(const fs::path& db_path,
                                                    const AppError& open_error) {
    const std::string open_error_text = open_error.display();
    log::warn(kLogTarget, "[db-recovery] 开始恢复流程，目标库 {}（原始错误: {}）",
              display_path(db_path), open_error_text);
    const std::string at = util::local_time_text("%Y-%m-%d %H:%M:%S");
    std::optional<fs::path> archived;

    std::vector<fs::path> candidates;
    auto file_name = utf8_file_name(db_path);
    auto dir = database_dir(db_path);
    // Without a usable name or folder the list stays empty, and the archive step at the end
    // reports the bad path if the file exists.
    if (file_name && dir) {
        std::error_code ec;
        fs::directory_iterator listing(*dir, ec);
        if (ec) {
            log::warn(kLogTarget, "[db-recovery] 读取备份目录失败: {}", ec.message());
        } else {
            candidates = sync::list_db_backup_files(std::move(listing),
                                                    fmt::format("{}{}", *file_name, kBackupInfix));
            // The names end with a time stamp: the newest sorts last.
            std::sort(candidates.begin(), candidates.end());
            std::reverse(candidates.begin(), candidates.end());
        }
    }
    log::info(kLogTarget, "[db-recovery] 找到 {} 个自动备份候选", candidates.size());

    for (const fs::path& candidate : candidates) {
        const std::string shown = display_path(candidate);
        // The check reads the backup in its own place, so one that fails here leaves the database
        // path as it was.
        auto version = sync::validate_app_database(candidate);
        if (!version) {
            log::warn(kLogTarget, "[db-recovery] 备份 {} 不可用（{}），尝试下一个", shown,
                      version.error().display());
            continue;
        }
        // An equal or lower schema version goes on to be restored.
        if (*version > database::schema::kCurrentVersion) {
            log::warn(kLogTarget, "[db-recovery] 备份 {} 的版本({})高于当前应用({})，跳过", shown,
                      *version, database::schema::kCurrentVersion);
            continue;
        }
        log::info(kLogTarget, "[db-recovery] 备份 {} 校验通过，尝试恢复", shown);

        // When archiving fails the copy is skipped, so a backup does not overwrite files that were
        // not put aside.
        auto moved = archive_corrupt_files(db_path);
        if (!moved) {
            log::warn(kLogTarget, "[db-recovery] 从备份 {} 恢复失败，尝试下一个: {}", shown,
                      moved.error().display());
            continue;
        }
        // Only the first archive is kept for the notice. If one backup is copied but does not
        // open, the next round archives that copy too, and the notice must still point to the
        // files the user started with.
        if (*moved && !archived) archived = *moved;

        if (auto copied = copy_backup(candidate, db_path); !copied) {
            log::warn(kLogTarget, "[db-recovery] 从备份 {} 恢复失败，尝试下一个: {}", shown,
                      copied.error().message());
            continue;
        }
        auto opened = database::DbHandle::open(db_path.string());
        if (!opened) {
            log::warn(kLogTarget, "[db-recovery] 从备份 {} 恢复失败，尝试下一个: {}", shown,
                      opened.error().display());
            continue;
        }
        log::info(kLogTarget, "[db-recovery] 已从备份 {} 恢复数据库，应用继续启动", shown);
        write_recovery_notice(db_path, {archived, candidate, open_error_text, at});
        return std::move(*opened);
    }

    log::warn(kLogTarget, "[db-recovery] 无可用备份，改为留档损坏库并以空库启动");
    // This also clears away a backup that the last round copied but could not open. An error here
    // or in the open below ends the recovery without a notice.
    auto moved = TRY(archive_corrupt_files(db_path));
    if (moved && !archived) archived = moved;
    auto opened = TRY(database::DbHandle::open(db_path.string()));
    write_recovery_notice(db_path, {archived, std::nullopt, open_error_text, at});
    log::warn(
        kLogTarget,
        "[db-recovery] 已用全新空库启动。原损坏文件已留档在同目录 {}*，可在设置页导入备份恢复数据",
        file_name.value_or("app.db"));
    return opened;
}

}  // namespace velmora::services::db_recovery
