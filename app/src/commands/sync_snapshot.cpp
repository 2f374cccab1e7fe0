// The commands of the snapshot backup's push side: push to WebDAV, export to
// a file, the stored passwords, the WebDAV browsing, the history and the
// scheduler's reload.
#include <fmt/format.h>

#include <algorithm>

#include "commands/record_reader.h"
#include "commands/registry.h"
#include "commands/sync_args.h"
#include "database/app_config.h"
#include "services/sync_container.h"
#include "services/sync_history.h"
#include "services/sync_package.h"
#include "services/sync_package_reader.h"
#include "services/sync_package_writer.h"
#include "services/sync_passwords.h"
#include "services/sync_push_guard.h"
#include "services/sync_v1/runtime.h"
#include "services/webdav/snapshot_files.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace snap = services::sync;
namespace csync = commands::sync;

using csync::config_arg;
using csync::scope_arg;

// ---- push and export ---------------------------------------------------------------------

CommandResult sync_webdav_push(Invocation& inv) {
    // All arguments are read before any password lookup, safety check or history row, so a
    // malformed call fails without leaving a trace in the history.
    auto* st = TRY(app_state(inv));
    auto config = TRY(config_arg(inv));
    auto scope = TRY(scope_arg(inv));
    auto backup_password = TRY(opt_text(inv, "backupPassword"));
    // A missing flag counts as false, so the safety check runs unless the caller explicitly asks
    // to skip it.
    bool force = TRY(opt_bool(inv, "force")).value_or(false);
    std::string version = TRY(checked_app_handle(inv))->app_version();

    auto password = TRY(snap::resolve_webdav_password(*st->db, config));
    if (!force) {
        // Compares the notes present now with the count remembered from the last push; a returned
        // text is the reason to refuse. The fixed prefix lets the caller tell this refusal from
        // other errors, and the same call with force set to true gets past it. A refused push
        // writes no history row, because the row is opened further down.
        if (auto refusal = snap::check_push_safety(snap::live_note_count(*st->db),
                                                   snap::last_pushed_count(*st->db)))
            return std::unexpected(CommandError("PUSH_SAFETY:" + *refusal));
    }
    // Opened before the work starts, so the push has a row while it is still running. The id ties
    // the later finish_history call to this row.
    std::int64_t row = TRY(snap::begin_history(*st->db, "push"));
    // The result is kept instead of being unwrapped with TRY: an early return here would skip
    // finish_history and leave the row open. The resolved password is sent, not the one in the
    // config, which was only an input to resolving it.
    auto result = snap::push_snapshot(st->data_dir, *st->db, scope, version,
                                      {config.url, config.username, password}, backup_password);
    snap::finish_history(*st->db, row, result);
    if (!result) return std::unexpected(CommandError(result.error()));
    return snap::to_json(*result);
}

// Follows the same bracket of begin_history and finish_history as the push, but needs no WebDAV
// login and runs no safety check, as it writes to a path the caller chose.
CommandResult sync_export_to_file(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto scope = TRY(scope_arg(inv));
    auto target = TRY(arg_text(inv, "targetPath"));
    auto backup_password = TRY(opt_text(inv, "backupPassword"));
    std::string version = TRY(checked_app_handle(inv))->app_version();

    std::int64_t row = TRY(snap::begin_history(*st->db, "export"));
    auto result =
        snap::export_snapshot(st->data_dir, *st->db, scope, version, target, backup_password);
    // Runs for success and failure alike, before the error is returned, so a failed export is
    // recorded too.
    snap::finish_history(*st->db, row, result);
    if (!result) return std::unexpected(CommandError(result.error()));
    return snap::to_json(*result);
}

// ---- stored passwords --------------------------------------------------------------------

CommandResult sync_save_backup_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto password = TRY(arg_text(inv, "password"));
    TRY(snap::save_backup_password(*st->db, password));
    return nullptr;
}

// Answers only whether a password is stored, without handing it out. A failed load comes back as
// an error and not as false.
CommandResult sync_has_backup_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return TRY(snap::load_backup_password(*st->db)).has_value();
}

CommandResult sync_get_backup_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto stored = TRY(snap::load_backup_password(*st->db));
    // Null means that nothing is stored; a load that failed has already returned as an error.
    return stored ? Json(*stored) : Json(nullptr);
}

CommandResult sync_delete_backup_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The value of a successful delete is dropped, so the caller gets null and does not learn from
    // it whether a row was there.
    TRY(database::app_config::delete_config_key(*st->db, snap::kBackupPasswordKey));
    return nullptr;
}

// WebDAV passwords are kept per username, so the save, has, get and delete commands must be given
// the same username to meet the same entry.
CommandResult sync_save_webdav_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto username = TRY(arg_text(inv, "username"));
    auto password = TRY(arg_text(inv, "password"));
    TRY(snap::save_webdav_password(*st->db, username, password));
    return nullptr;
}

CommandResult sync_has_webdav_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto username = TRY(arg_text(inv, "username"));
    return TRY(snap::load_webdav_password(*st->db, username)).has_value();
}

CommandResult sync_get_webdav_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto username = TRY(arg_text(inv, "username"));
    auto stored = TRY(snap::load_webdav_password(*st->db, username));
    return stored ? Json(*stored) : Json(nullptr);
}

CommandResult sync_delete_webdav_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto username = TRY(arg_text(inv, "username"));
    // The settings key is derived from the username by webdav_password_key; building it by hand
    // here could miss the entry that was saved.
    TRY(database::app_config::delete_config_key(*st->db, snap::webdav_password_key(username)));
    return nullptr;
}

// ---- browsing ----------------------------------------------------------------------------

CommandResult sync_webdav_test(Invocation& inv) {
    // Uses just the three values in the call and neither reads nor stores settings, so a login can
    // be tried before it is saved.
    auto url = TRY(arg_text(inv, "url"));
    auto username = TRY(arg_text(inv, "username"));
    auto password = TRY(arg_text(inv, "password"));
    services::webdav::WebDavClient client(url, username, password);
    // block_on holds the calling thread until the request has finished, which turns the
    // asynchronous client call into a plain result that TRY can unwrap.
    TRY(services::sync_v1::runtime().block_on(client.test_connection()));
    return nullptr;
}

CommandResult sync_webdav_list_snapshots(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto config = TRY(config_arg(inv));
    auto password = TRY(snap::resolve_webdav_password(*st->db, config));
    services::webdav::WebDavClient client(config.url, config.username, password);
    auto names = TRY(services::sync_v1::runtime().block_on(client.list_dir()));
    std::vector<snap::RemoteSnapshot> found;
    // The folder may hold other files; names that do not parse as a snapshot name are left out
    // without an error.
    for (const auto& name : names)
        if (auto snapshot = snap::parse_snapshot_name(name)) found.push_back(std::move(*snapshot));
    // Sorts by device alone. Being stable, it keeps the server's order among snapshots of one
    // device: devices b, a, b become a, b, b, with the two b entries in the order they were
    // listed.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.device < b.device; });
    Json out = Json::array();
    for (const auto& snapshot : found) out.push_back(snap::to_json(snapshot));
    return out;
}

CommandResult sync_webdav_preview(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto config = TRY(config_arg(inv));
    auto filename = TRY(opt_text(inv, "filename"));
    auto password = TRY(snap::resolve_webdav_password(*st->db, config));
    services::webdav::WebDavClient client(config.url, config.username, password);
    // Without a filename the preview takes the snapshot name of this device. A filename that is
    // given is used as it stands, with no parsing.
    std::string name = filename ? *filename : snap::device_snapshot_name();
    auto body = TRY(services::webdav::get_file(client, name));
    // Encrypted packages are recognised by their leading bytes and refused with a message of their
    // own; otherwise they would fail below as a broken ZIP. The check only views the buffer, and
    // it has to come before the move that hands the buffer to the reader.
    if (snap::has_container_magic(
            {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}))
        return std::unexpected(
            CommandError("该快照已加密，无法预览内容清单；如需恢复请在恢复时输入备份密码"));
    auto reader = snap::PackageReader::open_bytes(std::move(body));
    // The message shows only the underlying cause of the error, and ends after the colon when
    // there is none.
    if (!reader)
        return std::unexpected(CommandError(
            fmt::format("解析云端 ZIP 失败: {}", reader.error().source().value_or(""))));
    auto manifest = TRY(snap::read_package_manifest(*reader, "云端 ZIP 缺少 manifest.json"));
    return snap::to_json(manifest);
}

// ---- history and scheduler ---------------------------------------------------------------

CommandResult sync_list_history(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto raw = TRY(opt_value(inv, "limit"));
    // The number of rows when the caller sends no limit. A limit that is sent replaces it, so 5
    // asks for five rows, and one that cannot be decoded is reported as an invalid argument
    // instead of falling back to 20.
    std::uint64_t limit = 20;
    if (raw) {
        auto decoded = records::decode_usize(*raw);
        if (!decoded) return std::unexpected(invalid_args(inv, "limit", decoded.error()));
        limit = *decoded;
    }
    auto rows = TRY(snap::list_history(*st->db, limit));
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(snap::to_json(row));
    return out;
}

CommandResult sync_scheduler_reload(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Only sends the signal and answers at once; it does not wait for the woken side to do
    // anything, so a null answer says no more than that the signal was given.
    st->legacy_sync_wakeup.notify();
    return nullptr;
}

}  // namespace

// Each entry pairs the public command name with its function; a command without an entry here
// cannot be reached through the table, even though its function compiles.
void register_snapshot_backup_commands(std::vector<CommandEntry>& table) {
    table.push_back({"sync_webdav_push", Mode::Async, &sync_webdav_push});
    table.push_back({"sync_export_to_file", Mode::Async, &sync_export_to_file});
    table.push_back({"sync_save_backup_password", Mode::Async, &sync_save_backup_password});
    table.push_back({"sync_has_backup_password", Mode::Async, &sync_has_backup_password});
    table.push_back({"sync_get_backup_password", Mode::Async, &sync_get_backup_password});
    table.push_back({"sync_delete_backup_password", Mode::Async, &sync_delete_backup_password});
    table.push_back({"sync_save_webdav_password", Mode::Async, &sync_save_webdav_password});
    table.push_back({"sync_has_webdav_password", Mode::Async, &sync_has_webdav_password});
    table.push_back({"sync_get_webdav_password", Mode::Async, &sync_get_webdav_password});
    table.push_back({"sync_delete_webdav_password", Mode::Async, &sync_delete_webdav_password});
    table.push_back({"sync_webdav_test", Mode::Async, &sync_webdav_test});
    table.push_back({"sync_webdav_list_snapshots", Mode::Async, &sync_webdav_list_snapshots});
    table.push_back({"sync_webdav_preview", Mode::Async, &sync_webdav_preview});
    table.push_back({"sync_list_history", Mode::Async, &sync_list_history});
    table.push_back({"sync_scheduler_reload", Mode::Async, &sync_scheduler_reload});
}

}  // namespace velmora::commands
