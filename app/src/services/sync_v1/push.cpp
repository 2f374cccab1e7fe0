// The push routine: the order of its steps, the gates that refuse to write
// over a store this program cannot merge into, and the bookkeeping after a
// verified manifest write. The note upload, the deletions, the attachments
// and the manifest step live in push_notes / push_deletions /
// push_attachments / push_manifest.
#include "services/sync_v1/push.h"

#include <fmt/format.h>

#include "database/sync_v1.h"
#include "database/sync_v1_pull.h"
#include "database/sync_v1_push.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/folder_sync.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/manifest_diff.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/push_run.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::push {

using manifest::ManifestEntry;
using manifest::SyncManifestV1;

namespace {

// What the store holds of the attachments is the answer it takes longest to
// give, so it is asked before the index is refreshed, on the count the index
// has now (a refresh only adds rows); announce_attachments asks again with
// the refreshed count.
void start_attachment_listing(const PushContext& ctx) {
    if (auto count = database::sync_v1::count_attachment_rows(ctx.db))
        ctx.backend.will_check_attachments(*count);
}

void refresh_attachment_index(const PushContext& ctx) {
    ctx.progress("compute", 0, 0, "刷新附件索引…");
    auto scanned = attachment_scan::scan_attachments(ctx.db, ctx.data_dir, false);
    if (scanned) {
        vl_core::log::info(kLogTarget, "[sync_v1] push 前刷新附件索引：{} 条引用", *scanned);
    } else {
        vl_core::log::warn(kLogTarget,
                           "[sync_v1] push 前刷新附件索引失败（继续，本次可能漏传新附件）: {}",
                           scanned.error().display());
    }
}

Result<SyncManifestV1> local_manifest(const PushContext& ctx) {
    ctx.progress("compute", 0, 0, "计算本地 manifest…");
    return manifest::compute_local_manifest(ctx.db, ctx.app_version, ctx.device_name);
}

// Right before the batch the store's manifest is read again: a note that
// another device pushed in a newer version since the diff keeps its file,
// and the pull brings it here later. A store that cannot be read now sends
// no note file at all.
void keep_newer_remote_files(PushRun& run, std::vector<PushUploadItem>& items) {
    auto reread = run.ctx.backend.read_manifest();
    if (!reread) {
        run.result.errors.push_back(
            fmt::format("上传前重读远端 manifest 失败: {}", reread.error().display()));
        run.aborted = true;
        items.clear();
        return;
    }
    if (!*reread) return;
    if (auto newer = newer_format_text(**reread)) {
        // Another device upgraded the store meanwhile: nothing of ours goes
        // into it.
        run.result.errors.push_back(std::move(*newer));
        run.aborted = true;
        items.clear();
        return;
    }
    const auto dropped = drop_items_newer_on_remote(items, **reread);
    if (!dropped.empty()) {
        vl_core::log::info(kLogTarget,
                           "[sync_v1] backend {} push: {} 篇笔记远端已有更新版本，本次不上传（等 "
                           "pull 拉取）",
                           run.ctx.backend_id, dropped.size());
    }
}

}  // namespace

Result<SyncPushResult> push(const PushContext& ctx) {
    PushRun run(ctx);

    start_attachment_listing(ctx);
    refresh_attachment_index(ctx);
    announce_attachments(run);
    SyncManifestV1 local = TRY(local_manifest(ctx));

    ctx.progress("diff", 0, 0, "对比远端 manifest…");
    std::optional<SyncManifestV1> read = TRY(ctx.backend.read_manifest());
    if (read) {
        if (auto newer = newer_format_text(*read)) return fail(AppError::custom(*newer));
    }
    if (read && !read->entries.empty() && read->hash_algo != "v2") {
        vl_core::log::warn(kLogTarget,
                           "[sync_v1] backend {} push: 远端 manifest 用旧 hash 算法 ({})，清空本地 "
                           "sync_remote_state 并按首次推送处理（本次将全量重传升级到 v2）",
                           ctx.backend_id, manifest::hash_algo_debug_text(read->hash_algo));
        const auto cleared = TRY(database::sync_v1::clear_remote_state(ctx.db, ctx.backend_id));
        vl_core::log::info(kLogTarget, "[sync_v1] 已清空 {} 条 sync_remote_state（backend {}）",
                           cleared, ctx.backend_id);
        read.reset();
    }
    const SyncManifestV1 remote =
        read ? std::move(*read) : empty_remote_manifest(ctx.app_version, ctx.device_name);

    if (TRY(folder_sync::adopt_remote_folder_uuids(ctx.db, remote.folders)) > 0)
        local = TRY(local_manifest(ctx));
    manifest::date_edits_after_last_sync(ctx.db, ctx.backend_id, local, remote);

    const auto diff = manifest::diff_manifests(local, remote);
    const std::vector<ManifestEntry>& upload = diff.notes_to_push;

    run.remote_state = TRY(database::sync_v1::load_remote_state(ctx.db, ctx.backend_id));
    run.rows = TRY(fetch_upload_rows(ctx.db, live_upload_ids(upload)));

    std::vector<PushUploadItem> items;
    for (std::size_t i = 0; i < upload.size(); ++i) {
        const ManifestEntry& entry = upload[i];
        if (entry.tombstone)
            TRY(delete_remote(run, entry, i + 1, upload.size()));
        else
            prepare_upload(run, entry, items);
    }

    if (!items.empty()) keep_newer_remote_files(run, items);
    if (!items.empty()) upload_notes(run, items);

    upload_attachments(run);

    ctx.progress("manifest", 0, 0,
                 run.aborted ? "批量上传中止 → 跳过 manifest 更新" : "合并并更新远端 manifest…");
    run.result.manifest_error = publish_manifest(ctx.backend, PublishInput{local,
                                                                           run.failed_notes,
                                                                           run.failed_attachments,
                                                                           run.written_notes,
                                                                           run.aborted,
                                                                           ctx.backend_id,
                                                                           ctx.app_version,
                                                                           ctx.device_name,
                                                                           {}});

    if (run.result.manifest_error) {
        run.result.errors.push_back(*run.result.manifest_error);
    } else {
        TRY(database::sync_v1::set_last_push_ts(ctx.db, ctx.backend_id));
        prune_remote_state(ctx.db, std::time(nullptr));
    }

    ctx.progress("done", 0, 0,
                 fmt::format("推送完成: 上传 {} / 跳过 {} / 错误 {}", run.result.uploaded,
                             run.result.skipped, run.result.errors.size()));
    return std::move(run.result);
}

}  // namespace velmora::services::sync_v1::push
