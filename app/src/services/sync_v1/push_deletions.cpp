// Local deletions passed to the store, and the thinning of remote-state
// rows at the end of a push whose manifest was verified.
#include <fmt/format.h>

#include "database/notes.h"
#include "database/sync_v1_pull.h"
#include "database/sync_v1_push.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/push_run.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::push {

// Only a failing database lookup leaves here as an error, through TRY. An unknown uuid, a refused
// deletion and a failed row write each add a line to the errors and return success, so one bad
// tombstone does not end the push.
Result<void> delete_remote(PushRun& run, const manifest::ManifestEntry& entry, std::size_t index,
                           std::size_t total) {
    const PushContext& ctx = run.ctx;
    ctx.progress("upload", index, total, fmt::format("删除远端 {}", entry.title));
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(ctx.db, entry.stable_id));
    if (!note_id) {
        run.result.errors.push_back(
            fmt::format("tombstone {} 在 manifest 里但本地找不到 stable_uuid", entry.stable_id));
        return {};
    }
    // A tombstone row of this backend means an earlier push had the deletion confirmed, so the
    // store is not asked again.
    if (auto it = run.remote_state.find(*note_id);
        it != run.remote_state.end() && it->second.tombstone) {
        ++run.result.skipped;
        return {};
    }
    // A deletion the store did not confirm is tried again by the next push:
    // no tombstone row, not counted.
    if (auto deleted = ctx.backend.delete_note(entry.remote_path); !deleted) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 远端 delete_note {} 失败（下次 push 重试）: {}",
                           entry.remote_path, deleted.error().display());
        run.result.errors.push_back(fmt::format("删除远端笔记 {} 失败（下次推送重试）: {}",
                                                entry.title, deleted.error().display()));
        return {};
    }
    // Written only once the store has confirmed, because this row is what makes a later push skip
    // the note.
    if (auto up = database::sync_v1::upsert_remote_state(ctx.db, ctx.backend_id, *note_id,
                                                         entry.remote_path, entry.content_hash,
                                                         entry.updated_at, true);
        !up) {
        run.result.errors.push_back(
            fmt::format("tombstone upsert sync_remote_state 失败 (note {}): {}", *note_id,
                        up.error().display()));
    }
    // Counted even if the row above could not be written: the store did confirm the deletion, and
    // without the row the next push asks it again.
    ++run.result.deleted_remote;
    return {};
}

// The caller gets no result: a failure is only logged, and the rows it would have removed wait for
// a later call.
void prune_remote_state(database::DbHandle& db, std::time_t now) {
    const std::string cutoff = content_sync::cutoff_days_ago(content_sync::kTombstoneDays, now);
    auto pruned = database::sync_v1::prune_remote_state_rows(db, cutoff);
    if (!pruned) {
        vl_core::log::warn(kLogTarget, "[sync_v1] GC sync_remote_state 失败（不影响本次 push）: {}",
                           pruned.error().display());
        return;
    }
    if (*pruned > 0)
        vl_core::log::info(kLogTarget, "[sync_v1] GC 清理 {} 条死 sync_remote_state 行", *pruned);
}

}  // namespace velmora::services::sync_v1::push
