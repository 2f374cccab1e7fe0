/*
 * Replaces the live database and asset folders with staged content from an import, keeping the old
 * content as backups. For the database, replace_database_file validates the staged file, backs up
 * the live one, takes it over for sole use and copies the staged content into it; the staged file
 * is cleared away on success and failure alike. Asset folders are exchanged by renames, planned
 * first and then done root by root, and rollback_asset_swaps undoes finished swaps in reverse. The
 * file operations come from env.ops, which is dereferenced unchecked and must be set.
 */
#include "services/sync_replace.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "database/schema.h"
#include "services/db_takeover.h"
#include "services/sync.h"
#include "services/sync_cleanup.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;
namespace log = vl_core::log;

namespace {

// Appends to the file name itself, where operator/ would add a component: "app.db" and "-wal" give
// "app.db-wal".
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

// Looks at the entry itself, not at what a link points to, so a dangling symbolic link still
// counts as taking the name. A path whose status cannot be read counts as absent.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The "<root>.bak-<ts>" name, or the first free "-<n>" after it.
fs::path free_backup_name(const fs::path& data_dir, std::string_view root, const std::string& ts) {
    // If "pdfs.bak-<ts>" is taken, "pdfs.bak-<ts>-1" is tried, then "-2" and so on. The name is
    // only found free, not reserved.
    fs::path base = data_dir / fmt::format("{}.bak-{}", root, ts);
    if (!path_exists(base)) return base;
    for (int n = 1;; ++n) {
        fs::path candidate = with_suffix(base, fmt::format("-{}", n));
        if (!path_exists(candidate)) return candidate;
    }
}

// Removes all but the newest kBackupsKept of `paths` (ascending path order is
// chronological, by the time stamp in the names).
template <class RemoveOne>
void keep_newest(std::vector<fs::path> paths, RemoveOne remove_one) {
    if (paths.size() <= kBackupsKept) return;
    std::sort(paths.begin(), paths.end());
    // Removes from the oldest end: with five paths and a limit of 3, indexes 0 and 1 go and the
    // last three stay. The early return above covers lists within the limit.
    for (std::size_t i = 0; i + kBackupsKept < paths.size(); ++i) remove_one(paths[i]);
}

// The live database's backup at `backup`: a compacted copy, else the file
// (and its write-ahead log) byte for byte.
Result<void> backup_live_database(const fs::path& live, const fs::path& backup,
                                  const ImportEnv& env) {
    FileOps& ops = *env.ops;
    if (auto copied = ops.vacuum_copy(live, backup); !copied) {
        log::warn(kLogTarget, "[sync] 导出完整备份失败，改为直接复制文件: {}",
                  copied.error().display());
        if (auto ec = ops.copy_file(live, backup)) return fail(AppError::io(ec));
        // In the byte copy, transactions still in the write-ahead log are missing from the main
        // file, so the log goes along under the matching name, where SQLite looks for it when the
        // backup is opened. The vacuumed copy needs no such companion.
        const fs::path wal = with_suffix(live, "-wal");
        if (path_exists(wal)) {
            if (auto ec = ops.copy_file(wal, with_suffix(backup, "-wal")))
                return fail(AppError::io(ec));
        }
    }
    log::info(kLogTarget, "[sync] 已备份现有数据库 → {}", backup.string());
    return {};
}

// The text promises that the original data is unaffected, so use it only for failures that come
// before the live file is changed.
AppError backup_failed(const AppError& inner) {
    return AppError::custom(
        fmt::format("导入前备份现有数据库失败，已中止导入（原数据未受影响）: {}", inner.display()));
}

// Serves both a refused takeover and a leftover companion file that cannot be removed. It returns
// plain text, which the callers wrap in an AppError.
std::string companion_text(const fs::path& path, std::string_view reason) {
    return fmt::format(
        "清理 {} 失败，已中止导入（原数据未受影响）。常见原因：接入了Velmora的外部 AI 工具"
        "（Claude、Cursor 等，进程名 vl-mcp）正打开着数据库，请先退出这些工具再重试: {}",
        path.string(), reason);
}

AppError replace_failed(std::string_view reason) {
    return AppError::custom(
        fmt::format("替换数据库文件失败，已中止导入（原数据未受影响）: {}", reason));
}

// Copies the staged database into the taken-over live file.
Result<void> copy_into_live(const fs::path& staged, const data_dir::DatabaseTakeover& takeover,
                            const ImportEnv& env) {
    // The staged file gets its own read-only connection, which closes when this function returns,
    // so the caller can then delete the file with no handle left on it.
    auto source =
        vl_core::sql::Connection::open(staged.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!source) return fail(replace_failed(AppError(source.error()).display()));
    if (auto copied = env.ops->copy_database(source->raw(), takeover.connection()); !copied)
        return fail(replace_failed(copied.error().display()));
    return {};
}

}  // namespace

// Results are dropped, so this suits every exit path, whichever of the three files exist.
void remove_staged_database(FileOps& ops, const fs::path& staged) {
    // A staged database in WAL mode gets its companions from the read-only
    // validation.
    ops.remove(staged);
    ops.remove(with_suffix(staged, "-wal"));
    ops.remove(with_suffix(staged, "-shm"));
}

std::string newer_schema_text(std::int64_t version) {
    return fmt::format(
        "该备份来自更新版本的应用（数据库结构 v{}，当前应用支持 v{}）。强行导入会导致应用下次启动时"
        "无法打开数据库 —— 请先把本机应用升级到最新版本再恢复。",
        version, database::schema::kCurrentVersion);
}

bool is_safe_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    // The names are matched as substrings, so "a..b.png" is refused as well as "../x". The NUL
    // needs its explicit length: built from a plain literal, the view would be empty, and an empty
    // string is found in every name, which would refuse them all.
    for (std::string_view bad : {std::string_view(".."), std::string_view(":\\"),
                                 std::string_view(":/"), std::string_view("\0", 1)}) {
        if (name.find(bad) != std::string_view::npos) return false;
    }
    return true;
}

Result<std::int32_t> validate_staged_database(const fs::path& staged) {
    auto version = validate_app_database(staged);
    if (!version) {
        return fail(AppError::custom(
            fmt::format("备份包中的数据库不可用（文件可能已损坏或不是本应用的数据库）: {}",
                        version.error().display())));
    }
    // Only newer schemas are refused; an equal or older version passes and is returned to the
    // caller.
    if (*version > database::schema::kCurrentVersion)
        return fail(AppError::custom(newer_schema_text(*version)));
    return *version;
}

std::vector<AssetSwap> plan_asset_swaps(const fs::path& data_dir,
                                        const std::vector<std::string>& roots,
                                        const ImportEnv& env) {
    // One stamp serves all roots, so the backups of one import belong together by name. Nothing on
    // disk changes here, and no name is reserved: the roots must be distinct, or a repeated one
    // would be planned with the same backup name twice.
    const std::string ts = backup_stamp(env);
    std::vector<AssetSwap> planned;
    for (const std::string& root : roots) {
        std::optional<fs::path> backup;
        if (path_exists(data_dir / root)) backup = free_backup_name(data_dir, root, ts);
        planned.push_back({root, std::move(backup)});
    }
    return planned;
}

Result<std::vector<AssetSwap>> swap_asset_roots(const fs::path& data_dir,
                                                const std::vector<AssetSwap>& planned,
                                                const ImportEnv& env) {
    FileOps& ops = *env.ops;
    std::vector<AssetSwap> done;
    for (const AssetSwap& swap : planned) {
        const std::string& root = swap.root;
        const fs::path live = data_dir / root;
        const fs::path staged = data_dir / kImportAssetsStagingDir / root;
        // A root that has nothing staged gets an empty folder, so the swap below works the same
        // way and the live root ends up empty instead of keeping its old files.
        if (!path_exists(staged)) {
            if (auto ec = ops.create_directories(staged)) {
                rollback_asset_swaps(data_dir, done, env);
                return fail(AppError::io(ec));
            }
        }
        // No backup was planned for a root that did not exist, so there is nothing to move aside.
        if (swap.backup) {
            if (auto ec = ops.rename(live, *swap.backup)) {
                rollback_asset_swaps(data_dir, done, env);
                return fail(AppError::custom(fmt::format(
                    "替换 {} "
                    "目录失败，已中止导入（原数据未受影响）。常见原因：目录里有文件正被其它程序"
                    "打开: {}",
                    root, AppError::io(ec).display())));
            }
        }
        if (auto ec = ops.rename(staged, live)) {
            // This root is not in `done` yet, so the rollback would not cover it: its old folder
            // is put back here, and the rollback then handles the roots before it.
            if (swap.backup) ops.rename(*swap.backup, live);
            rollback_asset_swaps(data_dir, done, env);
            return fail(AppError::custom(
                fmt::format("换入新的 {} 目录失败，已中止导入（原数据未受影响）: {}", root,
                            AppError::io(ec).display())));
        }
        // Recorded only after both renames, so `done` holds complete swaps, the only kind
        // rollback_asset_swaps can undo.
        done.push_back(swap);
    }
    return done;
}

Result<std::vector<AssetSwap>> swap_asset_roots(const fs::path& data_dir,
                                                const std::vector<std::string>& roots,
                                                const ImportEnv& env) {
    return swap_asset_roots(data_dir, plan_asset_swaps(data_dir, roots, env), env);
}

void rollback_asset_swaps(const fs::path& data_dir, const std::vector<AssetSwap>& swaps,
                          const ImportEnv& env) {
    FileOps& ops = *env.ops;
    for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
        const fs::path live = data_dir / it->root;
        // The new folder has to go first, since a rename onto a non-empty directory fails.
        // Failures are logged and the loop goes on, so one stuck root does not keep the others
        // from being restored.
        if (auto ec = ops.remove_all(live))
            log::warn(kLogTarget, "[sync] 回滚：删除新换入的 {} 失败 {}", live.string(),
                      ec.message());
        // The root did not exist before the swap; removing the new folder already restores that
        // state.
        if (!it->backup) continue;
        if (auto ec = ops.rename(*it->backup, live))
            log::error(kLogTarget, "[sync] 回滚：旧目录 {} 改回 {} 失败，请手动改名恢复: {}",
                       it->backup->string(), live.string(), ec.message());
    }
}

void prune_asset_backups(const fs::path& data_dir, std::string_view root, const ImportEnv& env) {
    std::error_code ec;
    fs::directory_iterator listing(data_dir, ec);
    if (ec) {
        log::warn(kLogTarget, "[sync] 清理旧资产目录备份：读取目录失败 {}", ec.message());
        return;
    }
    // The ".bak-" part keeps the live folder itself out of the match: "pdfs" is passed over,
    // "pdfs.bak-<ts>" is found.
    const std::string prefix = std::string(root) + ".bak-";
    std::vector<fs::path> found;
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!listing->is_directory(type_ec) || type_ec) continue;
        const std::string name = listing->path().filename().string();
        if (vl_core::sql::is_valid_utf8(name) && name.starts_with(prefix))
            found.push_back(listing->path());
    }
    // Removal starts only after the listing is finished, so the directory does not change while it
    // is being iterated.
    keep_newest(std::move(found), [&](const fs::path& old) {
        if (auto removed = env.ops->remove_all(old)) {
            log::warn(kLogTarget, "[sync] 清理旧资产目录备份 {} 失败: {}", old.string(),
                      removed.message());
        } else {
            log::info(kLogTarget, "[sync] 清理旧资产目录备份: {}", old.string());
        }
    });
}

Result<fs::path> database_backup_path(const fs::path& live, const ImportEnv& env) {
    // A bare file name such as "app.db" has no parent path and is refused; "/data/app.db" gives
    // "/data/app.db.bak-<stamp>".
    if (!live.has_parent_path()) return fail(AppError::custom("数据库路径异常，无法定位所在目录"));
    const std::string name = live.filename().string();
    if (!vl_core::sql::is_valid_utf8(name))
        return fail(AppError::custom("数据库路径异常，无法生成备份名"));
    return live.parent_path() / fmt::format("{}.bak-{}", name, backup_stamp(env));
}

void prune_database_backups(const fs::path& live, const ImportEnv& env) {
    FileOps& ops = *env.ops;
    std::error_code ec;
    fs::directory_iterator listing(live.parent_path(), ec);
    if (ec) {
        log::warn(kLogTarget, "[sync] 清理旧数据库备份：读取目录失败 {}", ec.message());
        return;
    }
    keep_newest(list_db_backup_files(std::move(listing), live.filename().string() + ".bak-"),
                [&](const fs::path& old) {
                    if (auto removed = ops.remove(old)) {
                        log::warn(kLogTarget, "[sync] 清理旧数据库备份 {} 失败: {}", old.string(),
                                  removed.message());
                    } else {
                        log::info(kLogTarget, "[sync] 清理旧数据库备份: {}", old.string());
                    }
                    // A backup made by byte copy may have a log beside it, which must not outlive
                    // its database. For a vacuumed backup there is none, and the result is
                    // ignored.
                    ops.remove(with_suffix(old, "-wal"));
                });
}

void remove_database_backup(FileOps& ops, const fs::path& backup) {
    ops.remove(backup);
    ops.remove(with_suffix(backup, "-wal"));
}

Result<void> replace_database_file(const fs::path& live, const fs::path& staged,
                                   const ImportEnv& env) {
    // Without a live database there is nothing to back up; the empty path is never used, because
    // the other overload then simply renames the staged file into place.
    if (!path_exists(live)) return replace_database_file(live, staged, fs::path(), env);
    auto backup = database_backup_path(live, env);
    if (!backup) {
        remove_staged_database(*env.ops, staged);
        return fail(backup_failed(backup.error()));
    }
    return replace_database_file(live, staged, *backup, env);
}

Result<void> replace_database_file(const fs::path& live, const fs::path& staged,
                                   const fs::path& backup, const ImportEnv& env) {
    FileOps& ops = *env.ops;
    // Validation comes before anything touches the live file, so a damaged or too new package
    // costs only the staged copy.
    auto staged_version = validate_staged_database(staged);
    if (!staged_version) {
        remove_staged_database(ops, staged);
        return fail(staged_version.error());
    }
    log::info(kLogTarget, "[sync] 待导入数据库校验通过（schema v{}），准备替换 {}", *staged_version,
              live.string());

    if (!path_exists(live)) {
        // The rename moves only the main file, so companions left by the validation would stay
        // behind under the staged name.
        ops.remove(with_suffix(staged, "-wal"));
        ops.remove(with_suffix(staged, "-shm"));
        if (auto ec = ops.rename(staged, live)) {
            remove_staged_database(ops, staged);
            return fail(replace_failed(AppError::io(ec).display()));
        }
        return {};
    }

    // The backup comes before the takeover because the takeover already changes the live file by
    // leaving WAL mode. If a later step fails, the backup stays on disk; remove_database_backup
    // can delete it.
    if (auto backed = backup_live_database(live, backup, env); !backed) {
        remove_staged_database(ops, staged);
        return fail(backup_failed(backed.error()));
    }

    // Sole use of the live file: refused while another process (vl-mcp) has
    // it open, since on Linux a rename or removal would succeed under it and
    // its later writes would go to a file nobody reads.
    auto takeover = data_dir::DatabaseTakeover::try_acquire(live);
    if (!takeover) {
        remove_staged_database(ops, staged);
        return fail(
            AppError::custom(companion_text(with_suffix(live, "-wal"), takeover.error().reason)));
    }
    // Leaving WAL mode folded and removed the log; what is left over is stale.
    for (std::string_view suffix : {"-wal", "-shm"}) {
        const fs::path companion = with_suffix(live, suffix);
        if (!path_exists(companion)) continue;
        if (auto ec = ops.remove(companion)) {
            remove_staged_database(ops, staged);
            return fail(AppError::custom(companion_text(companion, AppError::io(ec).display())));
        }
        log::info(kLogTarget, "[sync] 已清理 {}", companion.string());
    }

    // The content is written through the takeover's own connection, so the live file stays the
    // same file and sole use lasts for the whole copy. The result is kept until the end so that
    // the takeover is released and the staged files are removed whether or not the copy succeeded.
    auto copied = copy_into_live(staged, **takeover, env);
    takeover->reset();
    remove_staged_database(ops, staged);
    return copied;
}

// Passwords are sealed with a machine-bound key, so those in a database from another device cannot
// be unsealed here. With such a row deleted, load_webdav_password reports no stored password, and
// the user is asked to save one instead of meeting a decryption error. Failures are only logged,
// as nothing is returned. The backup password has a different key and is not touched.
void purge_unreadable_webdav_passwords(const fs::path& live) {
    auto conn = vl_core::sql::Connection::open(live.string(), vl_core::sql::kOpenReadWriteCreate);
    if (!conn) {
        log::warn(kLogTarget, "清理失效密码：打开 DB 失败 {}", conn.error().message);
        return;
    }
    sqlite3_busy_timeout(conn->raw(), 5000);
    auto rows = conn->query_rows<std::string, std::string>(
        "SELECT key, value FROM app_config WHERE key LIKE 'sync.webdav_pw_enc.%'");
    if (!rows) {
        log::warn(kLogTarget, "清理失效密码：查询失败 {}", rows.error().message);
        return;
    }
    std::size_t removed = 0;
    for (const auto& [key, value] : *rows) {
        // Only whether unsealing succeeds matters; the clear text is dropped at once. The rows
        // were all read beforehand, so no query is open on the table during the deletes.
        if (crypto::decrypt_secret(value)) continue;
        if (auto deleted = conn->execute("DELETE FROM app_config WHERE key = ?1", key); !deleted) {
            log::warn(kLogTarget, "清理失效密码：删除 {} 失败 {}", key, deleted.error().message);
        } else {
            ++removed;
        }
    }
    if (removed > 0)
        log::info(kLogTarget, "同步后已清理 {} 个失效的 WebDAV 密码条目（换设备导致）", removed);
}

}  // namespace velmora::services::sync
