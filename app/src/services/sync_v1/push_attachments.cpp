// The attachment upload of the push: every distinct attachment of the index
// that the store lacks, or holds at another size than the local file (a cut
// upload, or another program's file), read and hashed in one go so the
// store only ever holds bytes under their own hash. The store is asked about
// all of them at once: WebDAV answers with one listing instead of a request
// per attachment.
#include <fmt/format.h>

#include <algorithm>

#include "database/sync_v1.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/progress.h"
#include "services/sync_v1/push_run.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::push {

void announce_attachments(PushRun& run) {
    auto listed = database::sync_v1::list_attachment_rows(run.ctx.db);
    if (!listed) return;
    run.ctx.backend.will_check_attachments(listed->size());
    run.attachment_rows = std::move(*listed);
}

void upload_attachments(PushRun& run) {
    const PushContext& ctx = run.ctx;
    if (!run.attachment_rows) {
        auto listed = database::sync_v1::list_attachment_rows(ctx.db);
        if (!listed) return;
        run.attachment_rows = std::move(*listed);
    }
    const auto& rows = *run.attachment_rows;
    const std::size_t m = rows.size();
    std::vector<AttachmentWanted> wanted;
    wanted.reserve(m);
    for (const auto& row : rows)
        wanted.push_back(
            {row.sha256_hex, static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0))});
    std::vector<Result<bool>> held = ctx.backend.holds_attachments(wanted);
    for (std::size_t j = 0; j < m; ++j) {
        const auto& row = rows[j];
        const std::string short_id(short_hash(row.sha256_hex));
        ctx.progress("attachments", j + 1, m,
                     fmt::format("附件 {} ({} bytes)", short_id, row.size));
        auto has = j < held.size() ? std::move(held[j])
                                   : Result<bool>(fail(AppError::custom("存储没有回答")));
        // Whatever the store may hold, a hash this push could not confirm
        // there is not announced by it (an older listing of the store stays).
        if (!has) {
            run.failed_attachments.insert(row.sha256_hex);
            run.result.errors.push_back(
                fmt::format("has_attachment 检查失败 {}: {}", short_id, has.error().display()));
            continue;
        }
        if (*has) {
            ++run.result.attachments_skipped;
            continue;
        }
        auto file = attachment_scan::read_attachment_file(ctx.data_dir, row.local_rel_path);
        if (!file) {
            run.failed_attachments.insert(row.sha256_hex);
            run.result.errors.push_back(fmt::format("读取本地附件 {} 失败: {}", row.local_rel_path,
                                                    file.error().display()));
            continue;
        }
        if (file->sha256_hex != row.sha256_hex) {
            // The file changed since it was indexed: its bytes are another
            // attachment. The index row is mended by the next scan, and the
            // old hash is not announced by this push.
            run.failed_attachments.insert(row.sha256_hex);
            run.result.errors.push_back(
                fmt::format("本地附件 {} 已改变（索引 {}，实际 {}），本次不上传，下次推送重新索引",
                            row.local_rel_path, short_id, short_hash(file->sha256_hex)));
            if (auto marked = attachment_scan::mark_path_for_rescan(ctx.db, row.local_rel_path);
                !marked) {
                vl_core::log::warn(kLogTarget, "[sync_v1] 标记附件 {} 重新索引失败: {}",
                                   row.local_rel_path, marked.error().display());
            }
            continue;
        }
        if (auto put = ctx.backend.put_attachment(row.sha256_hex, file->bytes); !put) {
            run.failed_attachments.insert(row.sha256_hex);
            run.result.errors.push_back(
                fmt::format("上传附件 {} 失败: {}", short_id, put.error().display()));
            continue;
        }
        ++run.result.attachments_uploaded;
    }
}

}  // namespace velmora::services::sync_v1::push
