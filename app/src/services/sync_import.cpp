#include "services/sync_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "services/sync_cleanup.h"
#include "services/sync_container.h"
#include "services/sync_import_journal.h"
#include "services/sync_replace.h"
#include "services/webdav/snapshot_files.h"
#include "util/file_beneath.h"
#include "util/posix.h"
#include "util/private_files.h"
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

// A name in double quotes with its special characters escaped, every
// control character as "\u{..}" but the common ones.
std::string debug_quoted(std::string_view name) {
    std::string out = "\"";
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name[at]);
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
                if (auto control = control_character_at(name, at)) {
                    out += fmt::format("\\u{{{:x}}}", control->code);
                    at += control->length - 1;
                } else {
                    out.push_back(static_cast<char>(c));
                }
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

// Every planned entry has a place of its own: no name comes twice (folder
// entries aside) and no entry lies below a file entry.
Result<void> check_targets(const std::vector<Unpack>& entries) {
    struct Named {
        std::string_view path;  // without a folder's trailing "/"
        bool folder;
    };
    std::vector<Named> names;
    names.reserve(entries.size());
    for (const Unpack& u : entries) {
        std::string_view path = u.name;
        if (u.folder) path.remove_suffix(1);
        names.push_back({path, u.folder});
    }
    // Ordered with "/" before every other byte, the entries below a name
    // follow that name at once.
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    std::sort(names.begin(), names.end(), [&](const Named& a, const Named& b) {
        return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(),
                                            b.path.end(),
                                            [&](char x, char y) { return rank(x) < rank(y); });
    });
    auto refused = [](std::string text) { return fail(AppError::custom(std::move(text))); };
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const Named& a = names[i];
        const Named& b = names[i + 1];
        if (a.path == b.path) {
            if (a.folder && b.folder) continue;
            if (!a.folder && !b.folder) {
                return refused(fmt::format("同步包包含重复条目 {}，疑似被篡改或损坏，已中止导入",
                                           debug_quoted(a.path)));
            }
            return refused(
                fmt::format("同步包条目 {} 既是文件又是文件夹，疑似被篡改或损坏，已中止导入",
                            debug_quoted(a.path)));
        }
        if (!a.folder && b.path.size() > a.path.size() && b.path.starts_with(a.path) &&
            b.path[a.path.size()] == '/') {
            return refused(
                fmt::format("同步包条目 {} 位于文件条目 {} 之下，疑似被篡改或损坏，已中止导入",
                            debug_quoted(b.path), debug_quoted(a.path)));
        }
    }
    return {};
}

Result<Plan> plan_unpack(PackageReader& reader, const SyncScope& scope) {
    Plan plan;
    bool manifest_seen = false;
    for (std::size_t i = 0; i < reader.entry_count(); ++i) {
        auto entry = reader.entry(i);
        if (!entry) {
            return fail(
                AppError::custom(fmt::format("读取 ZIP 条目失败: {}", zip_text(entry.error()))));
        }
        const std::string& name = entry->name;
        if (name == kManifestEntry) {
            // The manifest read is the first of that name: a second one
            // would describe a package other than the one checked.
            if (std::exchange(manifest_seen, true)) {
                return fail(AppError::custom(fmt::format(
                    "同步包包含重复条目 {}，疑似被篡改或损坏，已中止导入", debug_quoted(name))));
            }
            continue;
        }
        if (!is_safe_entry_name(name) || has_control_character(name)) {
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
        if (entry->is_link) {
            return fail(AppError::custom(fmt::format(
                "同步包条目 {} 是符号链接，疑似被篡改或损坏，已中止导入", debug_quoted(name))));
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
    TRY(check_targets(plan.entries));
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
    std::uint64_t kept = 0;
    std::uint64_t skipped = 0;
    std::string first_skipped;
    std::uint64_t failed = 0;
    std::string first_failed;
};

// One merged root: the staged files and the live folder they join. Only
// names the live folder does not have are written: a file already there
// stays as it is, whatever its bytes, also one that appears while the
// merge runs (the moves never replace a name).
struct Merge {
    fs::path from;
    const util::BeneathRoot& live;
    // The live folder lies on the data directory's file system (not so when
    // it is a link to a folder on another disk).
    bool same_disk = true;
    MergeCount count;

    // Puts the staged file at `rel`, unless the name is taken by then
    // (util::is_name_taken): renamed, or across disks copied beside the
    // name first and then renamed to it, so the name is never half written.
    // What an earlier attempt left under the temporary name goes.
    Result<void> place(const std::string& rel, const fs::path& staged) {
        constexpr auto kKeep = util::BeneathRoot::Existing::Keep;
        if (same_disk) return live.move_into(staged, rel, util::BeneathRoot::Flush::Later, kKeep);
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
        if (auto moved = live.move_to(temp, live, rel, kKeep); !moved) {
            (void)live.remove_file(temp);
            return moved;
        }
        std::error_code ec;
        fs::remove(staged, ec);
        return {};
    }

    void skip(const std::string& rel) {
        if (count.skipped++ == 0) count.first_skipped = rel;
    }

    // A file that could not be put in place is counted and passed over: the
    // merge runs after the new database is in, and one file must not keep
    // the rest (or every later start) from finishing. A name taken since it
    // was found free keeps what took it, and the staged file is left out.
    void put(const std::string& rel, const fs::path& staged) {
        auto done = place(rel, staged);
        if (done) {
            ++count.added;
        } else if (util::is_name_taken(done.error())) {
            ++count.kept;
        } else if (count.failed++ == 0) {
            count.first_failed = rel + ": " + done.error().display();
        }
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
        if (there->type == util::BeneathRoot::Entry::Type::File) {
            ++count.kept;
            return {};
        }
        if (there->type != util::BeneathRoot::Entry::Type::None) {
            skip(rel);
            return {};
        }
        if (auto slash = rel.rfind('/'); slash != std::string::npos) {
            if (auto made = live.create_dirs(std::string_view(rel).substr(0, slash)); !made) {
                skip(rel);
                return {};
            }
        }
        put(rel, staged);
        return {};
    }
};

Result<void> merge_root(const fs::path& data_dir, const AssetSwap& root) {
    const fs::path from = data_dir / kImportAssetsStagingDir / root.root;
    if (!path_exists(from)) return {};
    const fs::path live_dir = data_dir / root.root;
    std::error_code ec;
    util::create_private_dirs(live_dir, ec);
    // The root itself may be a link the user made (a folder on another disk).
    auto live = util::BeneathRoot::open(live_dir);
    if (!live) {
        log::warn(kLogTarget, "[sync] 合并导入：{} 不是文件夹，同步包中它的文件已跳过: {}",
                  live_dir.string(), live.error().display());
        return {};
    }
    Merge merge{from, *live, live->same_file_system(from).value_or(false), {}};
    TRY(merge.folder(""));
    const MergeCount& count = merge.count;
    log::info(kLogTarget, "[sync] 合并导入 {}：新增 {} 个文件，已存在的 {} 个保持原样", root.root,
              count.added, count.kept);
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
    // Only an import that took place counts among the backups kept; the
    // journal stays until they are pruned, so a start after a kill prunes.
    if (journal.token) prune_database_backups(journal.database, env);
    for (const AssetSwap& swap : journal.swaps)
        if (swap.backup && path_exists(*swap.backup)) prune_asset_backups(data_dir, swap.root, env);
    if (auto ec = remove_import_journal(data_dir))
        log::warn(kLogTarget, "[sync] 删除导入日志失败: {}", ec.message());
    Staging(data_dir).clear(ops);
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
    if (auto backup = journal.database_backup_path()) remove_database_backup(ops, *backup);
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
    // The live database's backup is named before it is made, so that an
    // import undone later takes it away again and leaves the earlier ones.
    std::optional<fs::path> database_backup;
    if (plan.database && path_exists(target.database)) {
        if (auto named = database_backup_path(target.database, env)) {
            database_backup = *named;
            if (!path_exists(*named)) journal.database_backup = named->filename().string();
        }
    }
    if (target.overwrite) {
        journal.swaps = plan_asset_swaps(target.data_dir, roots, env);
    } else {
        for (const std::string& root : roots) journal.merged.push_back({root, std::nullopt});
    }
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
        if (auto backup = journal.database_backup_path()) remove_database_backup(ops, *backup);
        remove_import_journal(target.data_dir);
        return fail(std::move(error));
    };
    auto swaps = swap_asset_roots(target.data_dir, journal.swaps, env);
    if (!swaps) return abandon({}, swaps.error());
    if (plan.database) {
        auto replaced =
            database_backup
                ? replace_database_file(target.database, staging.database, *database_backup, env)
                : replace_database_file(target.database, staging.database, env);
        if (!replaced) return abandon(*swaps, replaced.error());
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
                                          const std::optional<std::string>& backup_password,
                                          const ImportEnv& env) {
    if (!TRY(is_encrypted_snapshot(source)))
        return import_snapshot(target, PackageReader::open_file(source), env);
    if (!backup_password) return fail(AppError::custom("该备份文件已加密，请提供备份密码后再导入"));
    auto archive = TRY(open_sealed_archive(source, *backup_password, target.data_dir));
    return import_snapshot(target, PackageReader::open(std::move(archive)), env);
}

Result<SyncManifest> pull_snapshot(const ImportTarget& target, const WebDavConfig& config,
                                   const std::optional<std::string>& filename,
                                   const std::optional<std::string>& backup_password) {
    webdav::WebDavClient client(config.url, config.username, config.password.value_or(""));
    const std::string name =
        filename ? *filename : device_snapshot_name() + (backup_password ? ".enc" : "");
    const fs::path download = target.data_dir / kTempPullDownload;
    std::error_code ignored;
    fs::remove(download, ignored);
    TRY(webdav::download_file(client, name, download));

    // The download goes on every way out.
    struct Cleanup {
        const fs::path& download;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(download, ec);
        }
    } cleanup{download};

    if (!TRY(is_encrypted_snapshot(download)))
        return import_snapshot(target, PackageReader::open_file(download));
    if (!backup_password) return fail(AppError::custom("云端快照已加密，请在拉取时提供备份密码"));
    auto archive = TRY(open_sealed_archive(download, *backup_password, target.data_dir));
    return import_snapshot(target, PackageReader::open(std::move(archive)));
}

}  // namespace velmora::services::sync
