// The note upload of the push: the rows of the notes to upload fetched in a
// few queries, each note's file (front matter and content, or the Base64 of
// an encrypted note's blob), and the batches of ten with a concurrency that
// follows the store's answers.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "crypto/crypto.h"
#include "database/sync_v1_push.h"
#include "database/text_health.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/push_run.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::push {

using manifest::ManifestEntry;

// Tombstones have no file to upload, so their rows need not be fetched.
std::vector<std::string> live_upload_ids(std::span<const ManifestEntry> upload) {
    std::vector<std::string> ids;
    for (const auto& e : upload)
        if (!e.tombstone) ids.push_back(e.stable_id);
    return ids;
}

// The column numbers follow the SELECT in fetch_upload_rows; a change to one has to be made in the
// other.
vl_core::sql::Result<UploadRow> read_upload_row(const vl_core::sql::Statement& row) {
    UploadRow out;
    out.id = TRY(row.get<std::int64_t>(0));
    out.stable_uuid = TRY(database::text_health::get_text_lossy(row, 1, "notes.stable_uuid"));
    out.title = TRY(database::text_health::get_text_lossy(row, 2, "notes.title"));
    out.content = TRY(database::text_health::get_text_lossy(row, 3, "notes.content"));
    out.updated_at = TRY(database::text_health::get_text_lossy(row, 4, "notes.updated_at"));
    out.content_hash = TRY(database::text_health::get_opt_text_lossy(row, 5, "notes.content_hash"));
    return out;
}

// A note that is missing or marked deleted is no error here. It is simply absent from the map, and
// prepare_upload reports it.
Result<std::unordered_map<std::string, UploadRow>> fetch_upload_rows(
    database::DbHandle& db, std::span<const std::string> stable_ids) {
    std::unordered_map<std::string, UploadRow> rows;
    if (stable_ids.empty()) return rows;
    auto guard = TRY(database::lock_conn(db));
    // Splits the ids so that no query has more than kFetchChunk placeholders. With a chunk of 3,
    // seven ids would take queries of 3, 3 and 1.
    for (std::size_t start = 0; start < stable_ids.size(); start += kFetchChunk) {
        const std::size_t n = std::min(kFetchChunk, stable_ids.size() - start);
        std::string marks;
        // Three ids give "?,?,?". The ids themselves are bound below and never become part of the
        // SQL text.
        for (std::size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ",?";
        auto stmt = TRY(guard->prepare(fmt::format(
            "SELECT id, stable_uuid, title, content, updated_at, content_hash FROM notes "
            "WHERE stable_uuid IN ({}) AND is_deleted = 0",
            marks)));
        for (std::size_t i = 0; i < n; ++i)
            TRY(stmt.bind(static_cast<int>(i + 1), std::string_view(stable_ids[start + i])));
        while (TRY(stmt.step())) {
            UploadRow row = TRY(read_upload_row(stmt));
            // Copied before the row is moved, since the map needs both the key and the complete
            // row.
            std::string key = row.stable_uuid;
            rows.insert_or_assign(std::move(key), std::move(row));
        }
    }
    return rows;
}

// Backs off fast and grows slowly. From 5, a busy chunk gives 2 and another gives 1, the lowest
// value; a chunk without a busy answer then gives 3, and growth ends at kMaxConcurrency.
unsigned next_concurrency(unsigned current, bool saw_busy) {
    if (saw_busy) return std::max(1u, current / 2);
    return std::min(kMaxConcurrency, current + 2);
}

// Takes out the items whose remote entry is newer and returns their ids. Equal times keep the
// item, and so does a missing remote entry. Remote tombstones count too, so a later deletion
// elsewhere also stops the upload.
std::vector<std::string> drop_items_newer_on_remote(std::vector<PushUploadItem>& items,
                                                    const manifest::SyncManifestV1& remote) {
    std::unordered_map<std::string_view, const ManifestEntry*> by_id;
    by_id.reserve(remote.entries.size());
    for (const auto& e : remote.entries) by_id.insert_or_assign(std::string_view(e.stable_id), &e);
    std::vector<std::string> dropped;
    std::erase_if(items, [&](const PushUploadItem& item) {
        auto it = by_id.find(item.stable_id);
        if (it == by_id.end() || it->second->updated_at <= item.entry_updated_at) return false;
        dropped.push_back(item.stable_id);
        return true;
    });
    return dropped;
}

namespace {

// The encrypted note's file: the Base64 of its blob, or the line that says
// why there is none. `blob_hash` is the note's contentHash by that blob.
std::variant<std::string, std::string> encrypted_body(database::DbHandle& db,
                                                      const ManifestEntry& entry,
                                                      const UploadRow& row,
                                                      std::string& blob_hash) {
    using Out = std::variant<std::string, std::string>;
    // The lambda gives TRY something to return from, so a database error becomes one line for this
    // note and not the end of the push. The connection guard is also released before the hashing
    // and encoding.
    auto read = [&]() -> Result<std::optional<std::vector<std::uint8_t>>> {
        auto guard = TRY(database::lock_conn(db));
        auto stmt = TRY(guard->prepare(
            "SELECT is_encrypted, encrypted_blob FROM notes WHERE stable_uuid = ?1"));
        TRY(stmt.bind(1, std::string_view(entry.stable_id)));
        if (!TRY(stmt.step())) return std::optional<std::vector<std::uint8_t>>{};
        const auto flag = TRY(stmt.get<std::int64_t>(0));
        auto blob = TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>(1));
        if (flag == 0) return std::optional<std::vector<std::uint8_t>>{};
        return blob;
    }();
    if (!read)
        return Out(std::in_place_index<1>, fmt::format("读取 encrypted_blob 失败 {}: {}",
                                                       entry.title, read.error().display()));
    // Covers three cases: no row, a note that is no longer flagged as encrypted, and a NULL blob.
    if (!*read)
        return Out(std::in_place_index<1>,
                   fmt::format("加密笔记 {} 缺 encrypted_blob，跳过上传", entry.title));
    // Computed from the blob just read, so that prepare_upload can compare the bytes to be sent
    // with the entry's hash.
    blob_hash = content_sync::note_hash_v2(row.title, true, std::nullopt, **read);
    return Out(std::in_place_index<0>, crypto::base64_encode(**read));
}

}  // namespace

// Has three outcomes: an item, an error with the note in failed_notes, or neither of them for a
// note edited meanwhile. In the last case the note is in no set, and merge_entries treats it as
// not written.
void prepare_upload(PushRun& run, const ManifestEntry& entry, std::vector<PushUploadItem>& items) {
    auto it = run.rows.find(entry.stable_id);
    if (it == run.rows.end()) {
        run.result.errors.push_back(
            fmt::format("笔记 stable_uuid={} 在 manifest 里但 DB 里找不到", entry.stable_id));
        run.failed_notes.insert(entry.stable_id);
        return;
    }
    const UploadRow& row = it->second;
    std::string body;
    std::string row_hash;
    if (!entry.encrypted) {
        row_hash = content_sync::note_hash_v2(row.title, false, row.content_hash, std::nullopt);
        // The file text is built only for a matching hash; otherwise the check below returns
        // before the body is used.
        if (row_hash == entry.content_hash) body = note_md::note_file_text(row.title, row.content);
    } else {
        auto encrypted = encrypted_body(run.ctx.db, entry, row, row_hash);
        if (encrypted.index() == 1) {
            run.result.errors.push_back(std::move(std::get<1>(encrypted)));
            run.failed_notes.insert(entry.stable_id);
            return;
        }
        body = std::move(std::get<0>(encrypted));
    }
    if (row_hash != entry.content_hash || row.updated_at != entry.updated_at) {
        // Edited since the manifest was computed: the file would hold another
        // version than the entry names and than the remote state would record.
        // The store keeps its own entry, and the next push takes the edit.
        vl_core::log::info(kLogTarget, "[sync_v1] 笔记 {} 在本次推送计算清单后又改过，留到下次推送",
                           entry.stable_id);
        return;
    }
    items.push_back(PushUploadItem{entry.stable_id, entry.remote_path, entry.content_hash,
                                   entry.title, std::move(body), row.updated_at, entry.updated_at,
                                   row.id});
}

// Results are matched to items by position, so put_notes_batch must answer in the order of the
// batch. Fewer results than items mean that the store stopped early.
void upload_notes(PushRun& run, std::span<const PushUploadItem> items) {
    const PushContext& ctx = run.ctx;
    const std::size_t n = items.size();
    ctx.progress("upload-batch", 0, n, fmt::format("批量上传 {} 条笔记…", n));
    unsigned concurrency = kStartConcurrency;
    std::size_t handled = 0;
    std::vector<BatchItem> batch;
    for (std::size_t start = 0; start < n; start += kUploadChunk) {
        const auto chunk = items.subspan(start, std::min(kUploadChunk, n - start));
        batch.clear();
        for (const auto& item : chunk) batch.push_back(BatchItem{item.remote_path, item.body});
        auto results = ctx.backend.put_notes_batch(batch, concurrency);
        // The whole chunk counts as not uploaded, because handled has not moved yet: if the second
        // batch of 25 notes stops, the line names 15 remaining. The aborted flag then keeps
        // publish_manifest from writing.
        if (results.size() < chunk.size()) {
            std::string reason = "远端不可用";
            if (!results.empty() && !results.front()) reason = results.front().error().display();
            run.result.errors.push_back(
                fmt::format("批量上传已中止（剩余 {} 条未上传）：{}", n - handled, reason));
            run.aborted = true;
            return;
        }
        // The remote state of the chunk's uploaded notes in one transaction.
        std::vector<database::sync_v1::RemoteStateWrite> writes;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (!results[i]) continue;
            writes.push_back({chunk[i].note_id, chunk[i].remote_path, chunk[i].content_hash,
                              chunk[i].updated_at, false});
        }
        const auto recorded =
            database::sync_v1::upsert_remote_states(ctx.db, ctx.backend_id, writes);
        // recorded has entries for the successful uploads only, so it needs its own index. With
        // results ok, failed, ok, the third item reads recorded[1].
        std::size_t next_write = 0;
        bool saw_busy = false;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const PushUploadItem& item = chunk[i];
            ++handled;
            ctx.progress("upload", handled, n, fmt::format("已传 {}", item.title));
            if (results[i]) {
                if (const auto& up = recorded[next_write++]; !up) {
                    run.result.errors.push_back(
                        fmt::format("upsert sync_remote_state 失败 (note {}): {}", item.note_id,
                                    up.error().display()));
                }
                // The file is in the store even if its row could not be recorded, so the note
                // still counts as written and may be announced.
                run.written_notes.insert(item.stable_id);
                ++run.result.uploaded;
            } else {
                const std::string text = results[i].error().display();
                saw_busy = saw_busy || is_busy_error(text);
                run.failed_notes.insert(item.stable_id);
                run.result.errors.push_back(fmt::format("上传失败 {}: {}", item.title, text));
            }
        }
        // Adjusted between chunks only; one busy answer is enough to lower it for the next.
        concurrency = next_concurrency(concurrency, saw_busy);
    }
}

}  // namespace velmora::services::sync_v1::push
