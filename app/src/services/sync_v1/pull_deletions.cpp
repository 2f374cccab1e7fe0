// Remote deletions: notes another device deleted go to the local trash,
// unless edited here since they were last synced (the edit wins), and a
// batch that would empty an unusual share of the library waits for the
// user's confirmation (the mass-delete guard).
#include <fmt/format.h>

#include "database/note_sync.h"
#include "database/notes.h"
#include "database/sync_v1_pull.h"
#include "services/sync_v1/pull_run.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::pull {

using manifest::ManifestEntry;

bool holds_mass_delete(std::uint64_t pending, std::uint64_t live, bool allow_mass_delete) {
    return !allow_mass_delete && pending >= kMassDeleteMinimum &&
           pending * 100 > live * kMassDeletePercent;
}

Result<void> apply_remote_deletions(PullRun& run, std::span<const ManifestEntry> tombstones,
                                    bool allow_mass_delete) {
    std::vector<std::pair<const ManifestEntry*, std::int64_t>> pending;
    for (const ManifestEntry& entry : tombstones) {
        const auto note_id =
            TRY(database::notes::find_note_id_by_uuid(run.ctx.db, entry.stable_id));
        if (!note_id) continue;
        const ManifestEntry* local = run.local_entry(entry.stable_id);
        auto state = run.remote_state.find(*note_id);
        if (state != run.remote_state.end() && local &&
            local->content_hash != state->second.last_synced_hash) {
            vl_core::log::warn(
                kLogTarget,
                "[sync_v1] 远端已删除笔记 {} 但本地有未推送改动 → 保留本地（edit-wins），"
                "下次 push 将重新上传",
                shown_text(entry.title));
            continue;
        }
        pending.emplace_back(&entry, *note_id);
    }

    // A count that cannot be read is 0, so any batch the guard could hold is held.
    const auto live = database::notes::count_live_notes(run.ctx.db).value_or(0);
    const std::uint64_t live_count = live > 0 ? static_cast<std::uint64_t>(live) : 0;
    run.result.local_notes = live_count;
    if (holds_mass_delete(pending.size(), live_count, allow_mass_delete)) {
        vl_core::log::warn(
            kLogTarget, "[sync_v1] 远端要求删除 {} 篇（本机 {} 篇），数量异常，已暂停等待用户确认",
            pending.size(), live_count);
        run.result.deletions_held = pending.size();
        return {};
    }

    for (const auto& [entry, note_id] : pending) {
        auto deleted = database::notes::soft_delete_note(run.ctx.db, note_id);
        if (!deleted) {
            run.result.errors.push_back(fmt::format("软删本地失败 {}: {}", shown_text(entry->title),
                                                    deleted.error().display()));
            continue;
        }
        if (!*deleted) continue;
        ++run.result.deleted_local;
        // A row that cannot be written only makes the next pull see the
        // tombstone again, which finds the note already in the trash.
        (void)database::sync_v1::upsert_remote_state(run.ctx.db, run.ctx.backend_id, note_id,
                                                     entry->remote_path, entry->content_hash,
                                                     entry->updated_at, true);
    }
    return {};
}

}  // namespace velmora::services::sync_v1::pull
