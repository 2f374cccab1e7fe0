#include "services/sync_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/sync_cleanup.h"
#include "services/sync_container.h"
#include "services/sync_import_journal.h"
#include "services/sync_replace.h"
#include "services/webdav/snapshot_files.h"
#include "util/file_beneath.h"
#include "util/posix.h"
#include "vl_core/log.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;
namespace log = vl_core::log;

namespace {

// The longest entry name and the most folders in it that an import takes:
// far above what the writer makes (vl_assets/images/12/a.png), far below
// what would make a staged path too long for the system.
constexpr std::size_t kMaxImportNameBytes = 1024;
constexpr std::ptrdiff_t kMaxImportDepth = 64;

// This build is a release build: its data lives under the release names.
constexpr bool kRunningDevBuild = false;

std::string_view build_word(bool dev) {
    return dev ? "dev" : "prod";
}

// The text of a ZIP failure as the reader's library gave it.
std::string zip_text(const AppError& e) {
    return e.source().value_or(e.message());
}

// A name in double quotes with its special characters escaped.
std::string debug_quoted(std::string_view name) {
    std::string out = "\"";
    for (unsigned char c : name) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The asset root an entry lies below ("vl_assets/..."), or none.
std::optional<std::string_view> asset_root_of(std::string_view name) {
    for (std::string_view root : kAssetRoots) {
        if (name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/')
            return root;
    }
    return std::nullopt;
}

bool root_in_scope(std::string_view root, const SyncScope& scope) {
    return (root == "vl_assets" && scope.images) || (root == "pdfs" && scope.pdfs) ||
           (root == "sources" && scope.sources);
}

struct Staging {
    fs::path dir, database, settings;

    explicit Staging(const fs::path& data_dir)
        : dir(data_dir / kImportAssetsStagingDir),
          database(data_dir / kStagedDatabase),
          settings(data_dir / kStagedSettings) {}

    void clear(FileOps& ops) const {
        ops.remove_all(dir);
        ops.remove(settings);
        remove_staged_database(ops, database);
    }
};

// One entry of the package that is unpacked, and where to.
struct Unpack {
    enum class Into { Database, Settings, Assets };
    std::size_t index = 0;
    Into into = Into::Assets;
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;  // as the listing declares it
};

// What the package's listing asks to unpack: the entries of the snapshot's
// content within the package's own scope. Nothing else is written.
struct Plan {
    std::vector<Unpack> entries;
    std::uint64_t bytes = 0;
    bool database = false;
    bool settings = false;
    std::size_t skipped = 0;
    std::string first_skipped;
};

Result<Plan> plan_unpack(PackageReader& reader, const SyncScope& scope) {
    Plan plan;
    for (std::size_t i = 0; i < reader.entry_count(); ++i) {
        auto entry = reader.entry(i);
        if (!entry) {
            return fail(
                AppError::custom(fmt::format("读取 ZIP 条目失败: {}", zip_text(entry.error()))));
        }
        const std::string& name = entry->name;
        if (name == kManifestEntry) continue;
        if (!is_safe_entry_name(name)) {
            return fail(AppError::custom(fmt::format(
                "同步包包含非法路径条目 {}，疑似被篡改或损坏，已中止导入", debug_quoted(name))));
        }
        if (name.size() > kMaxImportNameBytes ||
            std::count(name.begin(), name.end(), '/') >= kMaxImportDepth) {
            return fail(AppError::custom(
                fmt::format("同步包条目 {} 的路径过长或层级过深，疑似被篡改或损坏，已中止导入",
                            debug_quoted(name.substr(0, 200)))));
        }
        Unpack unpack{i, Unpack::Into::Assets, name, entry->is_directory, 0};
        bool wanted = false;
        if (name == kDatabaseEntry) {
            unpack.into = Unpack::Into::Database;
            wanted = scope.notes;
        } else if (name == kSettingsEntry) {
            unpack.into = Unpack::Into::Settings;
            wanted = scope.settings;
        } else if (auto root = asset_root_of(name)) {
            wanted = root_in_scope(*root, scope);
        }
        if (!wanted) {
            if (plan.skipped++ == 0) plan.first_skipped = name;
            continue;
        }
        if (!unpack.folder) {
            if (!entry->size_known || entry->declared_size >= kMaxEntryBytes) {
                return fail(AppError::custom(fmt::format(
                    "同步包条目 {} 没有声明大小或声明的大小超出单个条目的上限（4 GiB），"
                    "疑似被篡改或损坏，已中止导入",
                    debug_quoted(name))));
            }
            unpack.size = entry->declared_size;
            plan.bytes += unpack.size;
            if (unpack.into == Unpack::Into::Database) plan.database = true;
            if (unpack.into == Unpack::Into::Settings) plan.settings = true;
        } else if (unpack.into != Unpack::Into::Assets) {
            continue;
        }
        plan.entries.push_back(std::move(unpack));
    }
    return plan;
}

std::optional<std::uint64_t> free_space(const fs::path& dir, const ImportEnv& env) {
    if (env.free_space) return env.free_space(dir);
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The package's declared content, with the database backup the import makes,
// must fit on the data directory's disk.
Result<void> check_room(const ImportTarget& target, const Plan& plan, const ImportEnv& env) {
    std::uint64_t needed = plan.bytes;
    std::error_code ec;
    if (plan.database && fs::is_regular_file(target.database, ec))
        needed += fs::file_size(target.database, ec);
    auto room = free_space(target.data_dir, env);
    if (room && needed > *room) {
        return fail(AppError::custom(
            fmt::format("导入同步包需要 {} 字节的磁盘空间，数据目录所在磁盘只有 {} 字节可用，"
                        "已中止导入",
                        needed, *room)));
    }
    return {};
}

// Every planned entry below the staging names, created new through no link,
// each inflating to exactly the size its listing declares.
Result<void> unpack(PackageReader& reader, const Plan& plan, const fs::path& data_dir) {
    auto data = TRY(util::BeneathRoot::open(data_dir));
    TRY(data.create_dirs(kImportAssetsStagingDir));
    auto staging = TRY(data.open_dir(kImportAssetsStagingDir));
    for (const Unpack& u : plan.entries) {
        const util::BeneathRoot* root = &data;
        std::string rel;
        switch (u.into) {
            case Unpack::Into::Database:
                rel = kStagedDatabase;
                break;
            case Unpack::Into::Settings:
                rel = kStagedSettings;
                break;
            case Unpack::Into::Assets:
                root = &staging;
                rel = u.name;
                break;
        }
        if (u.folder) {
            TRY(root->create_dirs(rel));
            continue;
        }
        if (auto slash = rel.rfind('/'); slash != std::string::npos)
            TRY(root->create_dirs(std::string_view(rel).substr(0, slash)));
        TRY(root->create_file(rel, [&](int fd) -> Result<void> {
            auto inflated = reader.extract_to_fd(u.index, fd, u.size);
            if (!inflated) {
                if (inflated.error().kind() == ErrorKind::Zip) {
                    return fail(AppError::custom(
                        fmt::format("读取 ZIP 条目失败: {}", zip_text(inflated.error()))));
                }
                return fail(inflated.error());
            }
            if (inflated->exceeded || inflated->bytes != u.size) {
                return fail(AppError::custom(
                    fmt::format("同步包条目 {} 解压后的大小与其声明的 {} 字节不符，"
                                "疑似被篡改或损坏，已中止导入",
                                debug_quoted(u.name), u.size)));
            }
            return {};
        }));
    }
    return {};
}

// ---- merging staged files into the live folders ------------------------------------------

struct MergeCount {
    std::uint64_t added = 0;
    std::uint64_t replaced = 0;
    std::uint64_t same = 0;
    std::uint64_t skipped = 0;
    std::string first_skipped;
    std::uint64_t failed = 0;
    std::string first_failed;
};

// One merged root: the staged files, the live folder they join and the
// backup folder (made when the first live file is replaced) that keeps what
// they replace.
struct Merge {
    fs::path from;
    const util::BeneathRoot& live;
    const util::BeneathRoot& data;
    std::optional<fs::path> backup;
    // The live folder lies on the data directory's file system (not so when
    // it is a link to a folder on another disk).
    bool same_disk = true;
    std::optional<util::BeneathRoot> backup_root;
    MergeCount count;

    // Puts the staged file at `rel`: renamed, or across disks copied beside
    // the name first and then renamed over it, so the name is never half
    // written. What an earlier attempt left under the temporary name goes.
    Result<void> place(const std::string& rel, const fs::path& staged) {
        if (same_disk) return live.move_into(staged, rel, util::BeneathRoot::Flush::Later);
        const std::string temp = rel + ".sync-tmp-merge";
        TRY(live.remove_file(temp));
        TRY(live.create_file(temp, [&](int fd) -> Result<void> {
            int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) return fail(AppError::io_errno(errno));
            std::vector<char> piece(1 << 20);
            Result<void> copied;
            for (;;) {
                ssize_t n = ::read(in, piece.data(), piece.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    copied = fail(AppError::io_errno(errno));
                    break;
                }
                if (n == 0) break;
                if (!util::write_all(fd,
                                     std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
                    copied = fail(AppError::io_errno(errno ? errno : EIO));
                    break;
                }
            }
            ::close(in);
            if (copied && ::fsync(fd) != 0) copied = fail(AppError::io_errno(errno));
            return copied;
        }));
        TRY(live.move_to(temp, live, rel));
        std::error_code ec;
        fs::remove(staged, ec);
        return {};
    }

    // Moves the live file `rel` into the backup folder, at the same place.
    Result<void> keep_aside(const std::string& rel) {
        if (!backup || !same_disk) return fail(AppError::io_errno(EXDEV));
        if (!backup_root) {
            const std::string name = backup->filename().string();
            TRY(data.create_dirs(name));
            backup_root.emplace(TRY(data.open_dir(name)));
        }
        if (auto slash = rel.rfind('/'); slash != std::string::npos)
            TRY(backup_root->create_dirs(std::string_view(rel).substr(0, slash)));
        return live.move_to(rel, *backup_root, rel);
    }

    void skip(const std::string& rel) {
        if (count.skipped++ == 0) count.first_skipped = rel;
    }

    // A file that could not be put in place is counted and passed over: the
    // merge runs after the new database is in, and one file must not keep
    // the rest (or every later start) from finishing.
    bool placed(const std::string& rel, const fs::path& staged) {
        auto done = place(rel, staged);
        if (!done && count.failed++ == 0) count.first_failed = rel + ": " + done.error().display();
        return done.has_value();
    }

    // The files below `rel_dir` of the staged root, one folder at a time
    // (its listing is read before anything moves out of it).
    Result<void> folder(const std::string& rel_dir) {
        std::vector<fs::directory_entry> entries;
        {
            std::error_code ec;
            fs::directory_iterator it(rel_dir.empty() ? from : from / rel_dir, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
            if (ec) return fail(AppError::io(ec));
        }
        for (const fs::directory_entry& e : entries) {
            const std::string name = e.path().filename().string();
            const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
            std::error_code ec;
            const fs::file_status own = e.symlink_status(ec);
            if (ec) return fail(AppError::io(ec));
            if (fs::is_directory(own)) {
                TRY(folder(rel));
                continue;
            }
            if (fs::is_regular_file(own)) TRY(file(rel, e.path()));
        }
        return {};
    }

    Result<void> file(const std::string& rel, const fs::path& staged) {
        // A link or a file on the way, or something other than a file at
        // the name: the package's file has no place of its own there.
        auto there = live.stat(rel);
        if (!there) {
            skip(rel);
            return {};
        }
        if (there->type != util::BeneathRoot::Entry::Type::None) {
            if (there->type != util::BeneathRoot::Entry::Type::File) {
                skip(rel);
                return {};
            }
            auto same = live.same_content(rel, staged);
            if (!same) {
                skip(rel);
                return {};
            }
            if (*same) {
                ++count.same;
                return {};
            }
            // Other bytes under the package's name (an image a kill cut
            // short, say): the package's file takes the place, the live one
            // is kept in the backup folder.
            if (auto kept = keep_aside(rel); !kept) {
                skip(rel);
                return {};
            }
            if (placed(rel, staged)) ++count.replaced;
            return {};
        }
        if (auto slash = rel.rfind('/'); slash != std::string::npos) {
            if (auto made = live.create_dirs(std::string_view(rel).substr(0, slash)); !made) {
                skip(rel);
                return {};
            }
        }
        if (placed(rel, staged)) ++count.added;
        return {};
    }
};

Result<void> merge_root(const fs::path& data_dir, const AssetSwap& root) {
    const fs::path from = data_dir / kImportAssetsStagingDir / root.root;
    if (!path_exists(from)) return {};
    const fs::path live_dir = data_dir / root.root;
    std::error_code ec;
    fs::create_directory(live_dir, ec);
    // The root itself may be a link the user made (a folder on another disk).
    auto live = util::BeneathRoot::open(live_dir);
    if (!live) {
        log::warn(kLogTarget, "[sync] 合并导入：{} 不是文件夹，同步包中它的文件已跳过: {}",
                  live_dir.string(), live.error().display());
        return {};
    }
    auto data = TRY(util::BeneathRoot::open(data_dir));
    Merge merge{
        from,         *live, data, root.backup, live->same_file_system(from).value_or(false),
        std::nullopt, {}};
    TRY(merge.folder(""));
    const MergeCount& count = merge.count;
    log::info(
        kLogTarget,
        "[sync] 合并导入 {}：新增 {} 个文件，替换内容不同的 {} 个（原文件移入 {}），相同的 {} "
        "个保留",
        root.root, count.added, count.replaced,
        root.backup ? root.backup->filename().string() : std::string("-"), count.same);
    if (count.skipped > 0) {
        log::warn(kLogTarget,
                  "[sync] 合并导入 {}：{} 个文件的位置被符号链接或同名文件夹占用，已跳过（如 {}）",
                  root.root, count.skipped, count.first_skipped);
    }
    if (count.failed > 0) {
        log::error(kLogTarget, "[sync] 合并导入 {}：{} 个文件未能放入数据目录（如 {}）", root.root,
                   count.failed, count.first_failed);
    }
    return {};
}

// ---- finishing and undoing ---------------------------------------------------------------

// Everything after the new database is in: the merged files, settings.json,
// the database's own application id, the clean-up. Run again by a start
// after a kill, each step finds what is left of it.
Result<void> finish_import(const fs::path& data_dir, ImportJournal& journal, const ImportEnv& env) {
    FileOps& ops = *env.ops;
    bool committed = journal.phase == ImportJournal::Phase::Committed;
    if (!committed) {
        journal.phase = ImportJournal::Phase::Committed;
        if (auto written = write_import_journal(data_dir, journal); written) {
            committed = true;
        } else {
            journal.phase = ImportJournal::Phase::Replacing;
            log::warn(kLogTarget, "[sync] 记录导入进度失败: {}", written.error().display());
        }
    }
    for (const AssetSwap& root : journal.merged) TRY(merge_root(data_dir, root));
    const fs::path staged_settings = data_dir / kStagedSettings;
    if (journal.settings && path_exists(staged_settings)) {
        if (auto ec = ops.rename(staged_settings, data_dir / kSettingsEntry))
            log::warn(kLogTarget, "[sync] 替换设置文件失败，保留原设置: {}", ec.message());
    }
    // Without a journal that says so, the id still tells a start that the
    // database was replaced; it then stays.
    if (committed) unmark_live_database(journal);
    purge_unreadable_webdav_passwords(journal.database);
    if (auto ec = remove_import_journal(data_dir))
        log::warn(kLogTarget, "[sync] 删除导入日志失败: {}", ec.message());
    Staging(data_dir).clear(ops);
    for (const auto* list : {&journal.swaps, &journal.merged})
        for (const AssetSwap& swap : *list)
            if (swap.backup && path_exists(*swap.backup))
                prune_asset_backups(data_dir, swap.root, env);
    return {};
}

// Puts back the live folders the journal's swaps replaced (state by state:
// a swap not yet begun, half done or done), then removes the staging.
void undo_import(const fs::path& data_dir, const ImportJournal& journal, const ImportEnv& env) {
    FileOps& ops = *env.ops;
    const fs::path staging = data_dir / kImportAssetsStagingDir;
    for (auto it = journal.swaps.rbegin(); it != journal.swaps.rend(); ++it) {
        const fs::path live = data_dir / it->root;
        if (it->backup) {
            if (!path_exists(*it->backup)) continue;  // the old folder never left
            if (path_exists(live)) {
                if (auto ec = ops.remove_all(live))
                    log::warn(kLogTarget, "[sync] 回滚：删除新换入的 {} 失败 {}", live.string(),
                              ec.message());
            }
            if (auto ec = ops.rename(*it->backup, live))
                log::error(kLogTarget, "[sync] 回滚：旧目录 {} 改回 {} 失败，请手动改名恢复: {}",
                           it->backup->string(), live.string(), ec.message());
        } else if (path_exists(live) && !path_exists(staging / it->root)) {
            // There was no such folder: the one there came from the package.
            if (auto ec = ops.remove_all(live))
                log::warn(kLogTarget, "[sync] 回滚：删除新换入的 {} 失败 {}", live.string(),
                          ec.message());
        }
    }
    Staging(data_dir).clear(ops);
    if (auto ec = remove_import_journal(data_dir))
        log::warn(kLogTarget, "[sync] 删除导入日志失败: {}", ec.message());
}

}  // namespace

Result<void> recover_interrupted_import(const fs::path& data_dir, const ImportEnv& env) {
    auto read = read_import_journal(data_dir);
    if (!read) {
        log::error(kLogTarget, "[sync] 读取上次导入的日志 {} 失败，数据目录未作处理: {}",
                   (data_dir / kImportJournal).string(), read.error().display());
        return fail(read.error());
    }
    if (!*read) return {};
    ImportJournal& journal = **read;
    bool replaced = journal.phase == ImportJournal::Phase::Committed;
    if (!replaced) {
        auto found = database_replaced(journal);
        if (!found) {
            log::error(kLogTarget,
                       "[sync] 无法判断上次中断的导入是否已替换数据库 {}，数据目录未作处理: {}",
                       journal.database, found.error().display());
            return fail(found.error());
        }
        replaced = *found;
    }
    if (replaced) {
        log::warn(kLogTarget, "[sync] 上次导入在替换数据时中断，新的数据库已就位：继续完成导入");
        if (auto done = finish_import(data_dir, journal, env); !done) {
            log::error(kLogTarget, "[sync] 完成上次中断的导入失败: {}", done.error().display());
            return done;
        }
        log::info(kLogTarget, "[sync] 已完成上次中断的导入");
    } else {
        log::warn(kLogTarget, "[sync] 上次导入在替换数据时中断，数据库尚未替换：撤销这次导入");
        undo_import(data_dir, journal, env);
        log::info(kLogTarget, "[sync] 已撤销上次中断的导入，数据目录恢复为导入前的状态");
    }
    return {};
}

Result<SyncManifest> import_snapshot(const ImportTarget& target, Result<PackageReader> opened,
                                     const ImportEnv& env) {
    FileOps& ops = *env.ops;
    if (!opened) {
        return fail(AppError::custom(fmt::format("解析 ZIP 失败: {}", zip_text(opened.error()))));
    }
    PackageReader& reader = *opened;
    SyncManifest manifest =
        TRY(read_package_manifest(reader, "ZIP 缺少 manifest.json，不是合法的同步包"));

    if (manifest.schema_version > kPackageSchemaVersion) {
        return fail(AppError::custom(fmt::format("同步包版本 {} 高于当前应用支持的 {}, 请升级应用",
                                                 manifest.schema_version, kPackageSchemaVersion)));
    }
    if (manifest.db_user_version && *manifest.db_user_version > kPackageDbUserVersion)
        return fail(AppError::custom(newer_schema_text(*manifest.db_user_version)));
    if (!manifest.is_dev) {
        log::warn(kLogTarget,
                  "[sync] 同步包未带 is_dev 字段（老版本导出），跳过 dev/prod 一致性校验");
    } else if (*manifest.is_dev != kRunningDevBuild) {
        return fail(AppError::custom(
            fmt::format("同步包来源是 {} 实例，当前是 {} "
                        "实例，不允许跨环境导入（资产目录前缀不同会变成孤儿数据）",
                        build_word(*manifest.is_dev), build_word(kRunningDevBuild))));
    }

    // The whole listing is checked before anything is written.
    const Plan plan = TRY(plan_unpack(reader, manifest.scope));
    if (plan.skipped > 0) {
        log::warn(kLogTarget,
                  "[sync] 同步包中 {} 个条目不属于快照内容或不在其范围内，已跳过（如 {}）",
                  plan.skipped, debug_quoted(plan.first_skipped));
    }
    TRY(check_room(target, plan, env));

    // An earlier import that a crash cut short is finished or undone first.
    if (auto recovered = recover_interrupted_import(target.data_dir, env); !recovered) {
        return fail(AppError::custom(fmt::format("上次中断的导入尚未处理完，已中止本次导入: {}",
                                                 recovered.error().display())));
    }

    std::vector<std::string> roots;
    for (std::string_view root : kAssetRoots)
        if (root_in_scope(root, manifest.scope)) roots.emplace_back(root);

    const Staging staging(target.data_dir);
    staging.clear(ops);
    if (auto unpacked = unpack(reader, plan, target.data_dir); !unpacked) {
        staging.clear(ops);
        return fail(unpacked.error());
    }
    if (plan.database) {
        if (auto valid = validate_staged_database(staging.database); !valid) {
            staging.clear(ops);
            return fail(valid.error());
        }
    }

    ImportJournal journal;
    journal.database = target.database.string();
    journal.settings = plan.settings;
    (target.overwrite ? journal.swaps : journal.merged) =
        plan_asset_swaps(target.data_dir, roots, env);
    auto begun = [&]() -> Result<void> {
        if (plan.database) TRY(mark_staged_database(staging.database, target.database, journal));
        return write_import_journal(target.data_dir, journal);
    }();
    if (!begun) {
        staging.clear(ops);
        return fail(begun.error());
    }

    // From here on a kill is finished or undone by the next start.
    auto abandon = [&](const std::vector<AssetSwap>& done, AppError error) -> Result<SyncManifest> {
        rollback_asset_swaps(target.data_dir, done, env);
        staging.clear(ops);
        remove_import_journal(target.data_dir);
        return fail(std::move(error));
    };
    auto swaps = swap_asset_roots(target.data_dir, journal.swaps, env);
    if (!swaps) return abandon({}, swaps.error());
    if (plan.database) {
        if (auto replaced = replace_database_file(target.database, staging.database, env);
            !replaced)
            return abandon(*swaps, replaced.error());
    }
    journal.phase = ImportJournal::Phase::Committed;
    if (auto written = write_import_journal(target.data_dir, journal); !written) {
        // Without a database the journal is what says the import is done.
        if (!plan.database) return abandon(*swaps, written.error());
        journal.phase = ImportJournal::Phase::Replacing;
    }
    if (auto finished = finish_import(target.data_dir, journal, env); !finished) {
        return fail(AppError::custom(fmt::format(
            "同步包的数据库已导入，但部分资产文件未能放入数据目录（下次启动时会继续完成）: {}",
            finished.error().display())));
    }
    return manifest;
}

Result<SyncManifest> import_snapshot_file(const ImportTarget& target, const fs::path& source,
                                          const std::optional<std::string>& backup_password) {
    if (!TRY(is_encrypted_snapshot(source)))
        return import_snapshot(target, PackageReader::open_file(source));
    if (!backup_password) return fail(AppError::custom("该备份文件已加密，请提供备份密码后再导入"));
    const fs::path archive = target.data_dir / kTempImportArchive;
    struct Cleanup {
        const fs::path& archive;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(archive, ec);
        }
    } cleanup{archive};
    TRY(open_snapshot_file(source, archive, *backup_password));
    return import_snapshot(target, PackageReader::open_file(archive));
}

Result<SyncManifest> pull_snapshot(const ImportTarget& target, const WebDavConfig& config,
                                   const std::optional<std::string>& filename,
                                   const std::optional<std::string>& backup_password) {
    webdav::WebDavClient client(config.url, config.username, config.password.value_or(""));
    const std::string name =
        filename ? *filename : device_snapshot_name() + (backup_password ? ".enc" : "");
    const fs::path download = target.data_dir / ".sync-tmp-pull.dl";
    const fs::path archive = target.data_dir / ".sync-tmp-pull.zip";
    std::error_code ignored;
    fs::remove(download, ignored);
    TRY(webdav::download_file(client, name, download));

    // Both temporary files go on every way out.
    struct Cleanup {
        const fs::path& download;
        const fs::path& archive;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(archive, ec);
            fs::remove(download, ec);
        }
    } cleanup{download, archive};

    if (!TRY(is_encrypted_snapshot(download)))
        return import_snapshot(target, PackageReader::open_file(download));
    if (!backup_password) return fail(AppError::custom("云端快照已加密，请在拉取时提供备份密码"));
    fs::remove(archive, ignored);
    TRY(open_snapshot_file(download, archive, *backup_password));
    fs::remove(download, ignored);
    return import_snapshot(target, PackageReader::open_file(archive));
}

}  // namespace velmora::services::sync
