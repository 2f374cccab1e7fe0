#include "services/sync_import.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "services/sync_cleanup.h"
#include "services/sync_container.h"
#include "services/sync_replace.h"
#include "services/webdav/snapshot_files.h"
#include "util/file_write.h"
#include "vl_core/log.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;
namespace log = vl_core::log;

namespace {

// A sealed package is opened in memory; larger files are refused before
// they are read.
constexpr std::uint64_t kMaxSealedPackageBytes = kMaxEntryBytes + kContainerOverhead;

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

// The entries an import writes: anything else would land in the live data
// folder (the data-folder pointer, vl-mcp's discovery file, a stray
// write-ahead log that the reopen would replay).
constexpr std::string_view kAssetRoots[] = {"vl_assets", "pdfs", "sources"};

bool is_asset_entry(std::string_view name) {
    for (std::string_view root : kAssetRoots) {
        if (name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/')
            return true;
    }
    return false;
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

// Step by step as the entries come: true when the package holds a database
// and a settings file.
struct Unpacked {
    bool database = false;
    bool settings = false;
};

Result<Unpacked> unpack(PackageReader& reader, const ImportTarget& target,
                        const std::vector<std::string>& roots, const Staging& staging,
                        FileOps& ops) {
    Unpacked found;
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
        fs::path file;
        bool replaces = false;  // written in both modes
        if (name == kDatabaseEntry) {
            file = staging.database;
            found.database = true;
            replaces = true;
        } else if (name == kSettingsEntry) {
            file = staging.settings;
            found.settings = true;
            replaces = true;
        } else if (is_asset_entry(name)) {
            std::string_view first = std::string_view(name).substr(0, name.find('/'));
            bool staged = std::find(roots.begin(), roots.end(), first) != roots.end();
            file = (staged ? staging.dir : target.data_dir) / name;
        } else {
            log::warn(kLogTarget, "[sync] 同步包条目 {} 不属于快照内容，已跳过",
                      debug_quoted(name));
            continue;
        }

        if (entry->is_directory) {
            if (auto ec = ops.create_directories(file)) return fail(AppError::io(ec));
            continue;
        }
        if (auto ec = ops.create_directories(file.parent_path())) return fail(AppError::io(ec));
        std::error_code ec;
        if (!replaces && !target.overwrite && fs::exists(fs::symlink_status(file, ec))) continue;
        if (auto written = reader.extract_to(i, file); !written) {
            if (written.error().kind() == ErrorKind::Zip) {
                return fail(AppError::custom(
                    fmt::format("读取 ZIP 条目失败: {}", zip_text(written.error()))));
            }
            return fail(written.error());
        }
    }
    return found;
}

}  // namespace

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

    std::vector<std::string> roots;
    if (target.overwrite) {
        if (manifest.scope.images) roots.emplace_back("vl_assets");
        if (manifest.scope.pdfs) roots.emplace_back("pdfs");
        if (manifest.scope.sources) roots.emplace_back("sources");
    }

    const Staging staging(target.data_dir);
    staging.clear(ops);

    auto unpacked = unpack(reader, target, roots, staging, ops);
    if (!unpacked) {
        staging.clear(ops);
        return fail(unpacked.error());
    }
    if (unpacked->database) {
        if (auto valid = validate_staged_database(staging.database); !valid) {
            staging.clear(ops);
            return fail(valid.error());
        }
    }
    auto swaps = swap_asset_roots(target.data_dir, roots, env);
    if (!swaps) {
        staging.clear(ops);
        return fail(swaps.error());
    }
    if (unpacked->database) {
        if (auto replaced = replace_database_file(target.database, staging.database, env);
            !replaced) {
            rollback_asset_swaps(target.data_dir, *swaps, env);
            staging.clear(ops);
            return fail(replaced.error());
        }
    }
    if (unpacked->settings) {
        if (auto ec = ops.rename(staging.settings, target.data_dir / kSettingsEntry))
            log::warn(kLogTarget, "[sync] 替换设置文件失败，保留原设置: {}", ec.message());
    }
    staging.clear(ops);
    for (const AssetSwap& swap : *swaps) prune_asset_backups(target.data_dir, swap.root, env);
    purge_unreadable_webdav_passwords(target.database);
    return manifest;
}

namespace {

// The whole sealed package at `path`, opened with the password.
Result<std::vector<std::uint8_t>> open_container(const fs::path& path, std::string_view password) {
    auto bytes = TRY(util::read_file_at_most(path, kMaxSealedPackageBytes));
    if (!bytes) {
        return fail(AppError::custom(fmt::format(
            "加密快照文件过大，超出可在内存中解密的上限（{} 字节）", kMaxSealedPackageBytes)));
    }
    return decrypt_snapshot(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), password);
}

}  // namespace

Result<SyncManifest> import_snapshot_file(const ImportTarget& target, const fs::path& source,
                                          const std::optional<std::string>& backup_password) {
    if (!TRY(is_encrypted_snapshot(source)))
        return import_snapshot(target, PackageReader::open_file(source));
    if (!backup_password) return fail(AppError::custom("该备份文件已加密，请提供备份密码后再导入"));
    auto plain = TRY(open_container(source, *backup_password));
    return import_snapshot(target, PackageReader::open_bytes(std::move(plain)));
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
    {
        auto plain = TRY(open_container(download, *backup_password));
        fs::remove(archive, ignored);
        TRY(util::write_file(
            archive, std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
        fs::remove(download, ignored);
    }
    return import_snapshot(target, PackageReader::open_file(archive));
}

}  // namespace velmora::services::sync
