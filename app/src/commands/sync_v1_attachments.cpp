// The attachment commands of the sync engine: rebuilding the local
// attachment index from every live note, and collecting the attachment
// objects a backend's manifest no longer lists.
#include <fmt/format.h>

#include <exception>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/sync_v1/attachment_gc.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/run.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace attachment_scan = services::sync_v1::attachment_scan;

CommandResult rebuild_attachment_index(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    try {
        // TRY returns an ordinary scan failure with its own text straight out of the function.
        // Only a thrown exception reaches the catch below and gets the abnormal-end prefix.
        const std::uint64_t rows =
            TRY(attachment_scan::scan_attachments(*st->db, st->data_dir, true));
        return Json(rows);
    } catch (const std::exception& e) {
        return std::unexpected(CommandError(fmt::format("重建附件索引任务异常终止: {}", e.what())));
    }
}

CommandResult gc_attachments(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The id is read before the app handle is asked for, so a bad argument is reported ahead of a
    // missing handle.
    const std::int64_t id = TRY(arg_int(inv, "id"));
    auto* app = TRY(checked_app_handle(inv));
    try {
        // The run works on the caller's state and event sink; this function only gathers them and
        // owns none of them.
        const services::sync_v1::RunEnv env{*app, *st, inv.events};
        auto result = services::sync_v1::attachment_gc::gc_attachments(env, id);
        // A run that fails in the normal way returns its own message here, wrapped as a
        // CommandError and without the prefix used in the catch.
        if (!result) return std::unexpected(CommandError(result.error()));
        return services::sync_v1::attachment_gc::to_json(*result);
    } catch (const std::exception& e) {
        return std::unexpected(CommandError(fmt::format("附件清理任务异常终止: {}", e.what())));
    }
}

}  // namespace

void register_sync_v1_attachment_commands(std::vector<CommandEntry>& table) {
    table.push_back({"sync_v1_rebuild_attachment_index", Mode::Async, rebuild_attachment_index});
    table.push_back({"sync_v1_gc_attachments", Mode::Async, gc_attachments});
}

}  // namespace velmora::commands
