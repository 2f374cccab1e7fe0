// The two restores of a snapshot package into the running program: the pull
// of a package from the WebDAV folder and the import of a package file from
// the local disk. Both replace the live data inside the hot swap, under the
// snapshot lock, and leave one sync history row.
#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "commands/sync_history.h"
#include "commands/sync_hot_swap.h"
#include "commands/sync_passwords.h"
#include "commands/sync_time.h"
#include "services/sync_container.h"
#include "services/sync_import.h"
#include "services/sync_lock.h"
#include "services/sync_package.h"
#include "services/webdav/snapshot_files.h"
#include "state/app_state.h"
#include "util/file_write.h"

namespace velmora::commands::sync {

namespace fs = std::filesystem;
namespace ss = services::sync;

namespace {

// A sealed package is opened in memory; larger files are refused before
// they are read.
constexpr std::uint64_t kMaxSealedPackageBytes = ss::kMaxEntryBytes + ss::kContainerOverhead;

ArgResult<ss::SyncMode> arg_mode(const Invocation& inv) {
    auto value = TRY(arg_value(inv, "mode"));
    auto mode = ss::read_sync_mode(value);
    if (!mode) return std::unexpected(invalid_args(inv, "mode", mode.error()));
    return *mode;
}

ArgResult<ss::WebDavConfig> arg_config(const Invocation& inv) {
    auto value = TRY(arg_value(inv, "config"));
    auto config = ss::read_webdav_config(value);
    if (!config) return std::unexpected(invalid_args(inv, "config", config.error()));
    return *config;
}

// The whole sealed package, opened with the password.
Result<std::vector<std::uint8_t>> open_container(const fs::path& path, std::string_view password) {
    auto bytes = TRY(util::read_file_at_most(path, kMaxSealedPackageBytes));
    if (!bytes) {
        return fail(AppError::custom(fmt::format(
            "加密快照文件过大，超出可在内存中解密的上限（{} 字节）", kMaxSealedPackageBytes)));
    }
    return ss::decrypt_snapshot(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), password);
}

Result<ss::SyncManifest> import_local_file(const ss::ImportTarget& target, const fs::path& source,
                                           const std::optional<std::string>& password) {
    if (!TRY(ss::is_encrypted_snapshot(source)))
        return ss::import_snapshot(target, ss::PackageReader::open_file(source));
    if (!password) return fail(AppError::custom("该备份文件已加密，请提供备份密码后再导入"));
    auto plain = TRY(open_container(source, *password));
    return ss::import_snapshot(target, ss::PackageReader::open_bytes(std::move(plain)));
}

Result<ss::SyncManifest> pull_package(const ss::ImportTarget& target,
                                      const ss::WebDavConfig& config, std::string_view password,
                                      const std::optional<std::string>& filename,
                                      const std::optional<std::string>& backup_password) {
    services::webdav::WebDavClient client(config.url, config.username, password);
    const std::string name =
        filename ? *filename : ss::device_snapshot_name() + (backup_password ? ".enc" : "");
    const fs::path download = target.data_dir / ".sync-tmp-pull.dl";
    const fs::path archive = target.data_dir / ".sync-tmp-pull.zip";
    std::error_code ignored;
    fs::remove(download, ignored);
    TRY(services::webdav::download_file(client, name, download));

    auto remove_download = [&] { fs::remove(download, ignored); };
    auto encrypted = ss::is_encrypted_snapshot(download);
    if (!encrypted) {
        remove_download();
        return fail(encrypted.error());
    }
    Result<ss::SyncManifest> imported = fail(AppError::custom(""));
    if (!*encrypted) {
        imported = ss::import_snapshot(target, ss::PackageReader::open_file(download));
    } else {
        if (!backup_password) {
            remove_download();
            return fail(AppError::custom("云端快照已加密，请在拉取时提供备份密码"));
        }
        auto plain = open_container(download, *backup_password);
        if (!plain) {
            remove_download();
            return fail(plain.error());
        }
        fs::remove(archive, ignored);
        auto written = util::write_file(
            archive, std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        remove_download();
        if (!written) return fail(written.error());
        plain->clear();
        plain->shrink_to_fit();
        imported = ss::import_snapshot(target, ss::PackageReader::open_file(archive));
    }
    fs::remove(archive, ignored);
    remove_download();
    return imported;
}

CommandResult answer_restore(const Result<ss::SyncManifest>& result) {
    if (!result) return std::unexpected(CommandError(result.error()));
    return ss::to_json(*result);
}

CommandResult sync_import_from_file(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto source = TRY(arg_text(inv, "sourcePath"));
    auto mode = TRY(arg_mode(inv));
    auto password = TRY(opt_text(inv, "backupPassword"));

    const std::string started = now_local_string();
    auto lock = ss::hold_snapshot_lock();
    Result<ss::SyncManifest> result = fail(AppError::custom(""));
    {
        HotSwap swap(*st);
        ss::ImportTarget target{st->data_dir, swap.database_path(),
                                mode == ss::SyncMode::Overwrite};
        result = import_local_file(target, source, password);
        swap.finish(result.has_value(), inv.events);
    }
    record_history(*st, "import", started, result);
    return answer_restore(result);
}

CommandResult sync_webdav_pull(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto config = TRY(arg_config(inv));
    auto mode = TRY(arg_mode(inv));
    auto filename = TRY(opt_text(inv, "filename"));
    auto backup_password = TRY(opt_text(inv, "backupPassword"));

    auto password = resolve_webdav_password(*st->db, config);
    if (!password) return std::unexpected(CommandError(password.error()));
    const std::string started = now_local_string();
    auto lock = ss::hold_snapshot_lock();
    Result<ss::SyncManifest> result = fail(AppError::custom(""));
    {
        HotSwap swap(*st);
        ss::ImportTarget target{st->data_dir, swap.database_path(),
                                mode == ss::SyncMode::Overwrite};
        result = pull_package(target, config, *password, filename, backup_password);
        swap.finish(result.has_value(), inv.events);
    }
    record_history(*st, "pull", started, result);
    return answer_restore(result);
}

}  // namespace

}  // namespace velmora::commands::sync

namespace velmora::commands {

void register_sync_restore_commands(std::vector<CommandEntry>& table) {
    table.push_back({"sync_import_from_file", Mode::Async, sync::sync_import_from_file});
    table.push_back({"sync_webdav_pull", Mode::Async, sync::sync_webdav_pull});
}

}  // namespace velmora::commands
