// The two restores of a snapshot package into the running program: the pull
// of a package from the WebDAV folder and the import of a package file from
// the local disk. Both replace the live data inside the hot swap, under the
// snapshot lock, and leave one sync history row.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "commands/sync_args.h"
#include "commands/sync_hot_swap.h"
#include "services/sync_history.h"
#include "services/sync_import.h"
#include "services/sync_lock.h"
#include "services/sync_package.h"
#include "services/sync_passwords.h"
#include "state/app_state.h"
#include "util/local_time.h"

namespace velmora::commands::sync {

namespace ss = services::sync;

namespace {

CommandResult answer_restore(const Result<ss::SyncManifest>& result) {
    if (!result) return std::unexpected(CommandError(result.error()));
    return ss::to_json(*result);
}

CommandResult sync_import_from_file(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto source = TRY(arg_text(inv, "sourcePath"));
    auto mode = TRY(mode_arg(inv));
    auto password = TRY(opt_text(inv, "backupPassword"));

    const std::string started = util::now_local_string();
    auto lock = ss::hold_snapshot_lock();
    Result<ss::SyncManifest> result = fail(AppError::custom(""));
    {
        HotSwap swap(*st);
        ss::ImportTarget target{st->data_dir, swap.database_path(),
                                mode == ss::SyncMode::Overwrite};
        result = ss::import_snapshot_file(target, source, password);
        swap.finish(result.has_value(), inv.events);
    }
    ss::record_history(*st, "import", started, result);
    return answer_restore(result);
}

CommandResult sync_webdav_pull(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto config = TRY(config_arg(inv));
    auto mode = TRY(mode_arg(inv));
    auto filename = TRY(opt_text(inv, "filename"));
    auto backup_password = TRY(opt_text(inv, "backupPassword"));

    auto password = ss::resolve_webdav_password(*st->db, config);
    if (!password) return std::unexpected(CommandError(password.error()));
    config.password = *password;
    const std::string started = util::now_local_string();
    auto lock = ss::hold_snapshot_lock();
    Result<ss::SyncManifest> result = fail(AppError::custom(""));
    {
        HotSwap swap(*st);
        ss::ImportTarget target{st->data_dir, swap.database_path(),
                                mode == ss::SyncMode::Overwrite};
        result = ss::pull_snapshot(target, config, filename, backup_password);
        swap.finish(result.has_value(), inv.events);
    }
    ss::record_history(*st, "pull", started, result);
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
