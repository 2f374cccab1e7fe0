// The attachment upload of the push: every distinct attachment of the index
// that the store lacks, or holds at another size than the local file (a cut
// upload, or another program's file), read and hashed in one go so the
// store only ever holds bytes under their own hash. The store is asked about
// all of them at once: WebDAV answers with one listing instead of a request
// per attachment. Where uploads go through temporary names, the ones killed
// pushes left are removed first, and this push's are recorded before each
// starts so that the next push can remove them in turn.
#include <fmt/format.h>

#include <algorithm>

#include "database/sync_v1.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/progress.h"
#include "services/sync_v1/push_run.h"
#include "services/sync_v1/upload_ledger.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::push {

namespace {

// Another device's temporary upload younger than a day may still be going on.
constexpr std::int64_t kForeignUploadAge = 24 * 60 * 60;

// This push's side of the store's temporary uploads: at the start it
// removes what earlier pushes of this device left (and what the store shows
// of others' older than a day), and it records each upload of its own
// before the upload starts. Without a data folder to keep the record in,
// the uploads keep their random names and only their age removes them.
class TemporaryUploadRecord {
  public:
    explicit TemporaryUploadRecord(const PushContext& ctx)
        : temporaries_(ctx.data_dir.empty() ? nullptr : ctx.backend.temporary_uploads()),
          ledger_(ctx.data_dir, ctx.backend_id) {
        if (temporaries_ == nullptr) return;
        const std::vector<LeftUpload> recorded = ledger_.read();
        kept_ = temporaries_->remove_left_uploads(recorded, kForeignUploadAge);
        if (kept_ != recorded) write(kept_);
    }

    // Before the upload of `hash`.
    void before_upload(const std::string& hash) {
        if (temporaries_ == nullptr) return;
        if (tag_.empty()) {
            tag_ = vl_core::new_uuid_v4();
            std::erase(tag_, '-');
            temporaries_->name_uploads(tag_);
        }
        if (auto appended = ledger_.append({tag_, hash}); !appended && !warned_) {
            warned_ = true;
            vl_core::log::warn(kLogTarget, "[sync_v1] 记录附件临时上传失败 ({}): {}",
                               ledger_.path().string(), appended.error().display());
        }
    }

    // After the last upload: the record keeps what may still be on the store.
    void finish() {
        if (temporaries_ == nullptr || tag_.empty()) return;
        std::vector<LeftUpload> left = kept_;
        for (LeftUpload& upload : temporaries_->uploads_left()) left.push_back(std::move(upload));
        write(left);
    }

  private:
    void write(const std::vector<LeftUpload>& left) {
        if (auto written = ledger_.replace(left); !written) {
            vl_core::log::warn(kLogTarget, "[sync_v1] 更新附件临时上传记录失败 ({}): {}",
                               ledger_.path().string(), written.error().display());
        }
    }

    TemporaryUploads* temporaries_;
    UploadLedger ledger_;
    std::vector<LeftUpload> kept_;
    std::string tag_;
    bool warned_ = false;
};

}  // namespace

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
    TemporaryUploadRecord temporaries(ctx);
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
        temporaries.before_upload(row.sha256_hex);
        if (auto put = ctx.backend.put_attachment(row.sha256_hex, file->bytes); !put) {
            run.failed_attachments.insert(row.sha256_hex);
            run.result.errors.push_back(
                fmt::format("上传附件 {} 失败: {}", short_id, put.error().display()));
            continue;
        }
        ++run.result.attachments_uploaded;
    }
    temporaries.finish();
}

}  // namespace velmora::services::sync_v1::push
