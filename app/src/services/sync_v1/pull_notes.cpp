// Applying the remote notes of a pull: each note file the remote has newer
// is fetched and written over the local note (after a snapshot), created,
// or, when the note changed on both sides, kept as a conflict copy beside
// the untouched local note. Encrypted notes travel as opaque blobs. The
// writes of one note share one transaction.
#include <fmt/format.h>

#include <expected>

#include "crypto/crypto.h"
#include "database/folders.h"
#include "database/links.h"
#include "database/note_sync.h"
#include "database/sync_v1_pull.h"
#include "services/lan_server/rel_path.h"
#include "services/snapshot.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull_run.h"
#include "services/whiteboard.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync_v1::pull {

using database::Connection;
using manifest::ManifestEntry;

namespace {

// Absent is earlier than any present time.
bool later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

struct Placement {
    std::optional<std::int64_t> folder_id;
    // The note keeps its local folder: it was moved here after the remote's move.
    bool keeps_local = false;
};

Result<Placement> resolve_folder(PullRun& run, const ManifestEntry& entry) {
    Placement placement;
    std::string path = entry.folder_path;
    const ManifestEntry* local = run.local_entry(entry.stable_id);
    if (local && later(local->folder_moved_at, entry.folder_moved_at)) {
        placement.keeps_local = true;
        path = local->folder_path;
    } else if (entry.folder_uuid) {
        auto found = TRY(database::folders::find_folder_id_by_uuid(run.ctx.db, *entry.folder_uuid));
        if (found) {
            placement.folder_id = found;
            return placement;
        }
    }
    if (!path.empty())
        placement.folder_id = TRY(database::folders::ensure_folder_path(run.ctx.db, path));
    return placement;
}

std::string_view note_type_of(const ManifestEntry& entry) {
    return entry.note_type ? std::string_view(*entry.note_type) : std::string_view("markdown");
}

// What the links of a note are read from: a whiteboard's scene text.
std::string link_text(std::string_view note_type, const std::string& body) {
    if (note_type != "whiteboard") return body;
    auto scene = services::whiteboard::validate_scene(body);
    return scene ? services::whiteboard::scene_search_text(*scene) : std::string();
}

void push_error(PullRun& run, std::string line) {
    run.result.errors.push_back(std::move(line));
}

// The writes of one note end at their first failure, which becomes the
// note's one errors line.
using NoteWritten = std::expected<std::int64_t, std::string>;

std::unexpected<std::string> failed(std::string_view what, const ManifestEntry& entry,
                                    const AppError& error) {
    return std::unexpected(fmt::format("{} {}: {}", what, entry.title, error.display()));
}

// Runs the writes of one note on one connection in one BEGIN IMMEDIATE
// transaction, so that a note is applied whole or not at all: a failed
// write, or a pull killed half way, leaves neither a half-written note nor a
// rewritten note whose sync_remote_state still names its previous version
// (which would make it look edited here). `what` names the failures of the
// lock, the begin and the commit.
template <class Writes>
NoteWritten in_one_transaction(database::DbHandle& db, std::string_view what,
                               const ManifestEntry& entry, Writes&& writes) {
    auto guard = database::lock_conn(db);
    if (!guard) return failed(what, entry, guard.error());
    auto tx = vl_core::sql::Savepoint::begin_write(guard->conn(), "pull_note");
    if (!tx) return failed(what, entry, tx.error());
    NoteWritten written = writes(guard->conn());
    if (!written) return written;  // rolled back by tx
    if (auto committed = tx->commit(); !committed) return failed(what, entry, committed.error());
    return written;
}

// Folder move time, remote state and links of a note just written. A
// failed link rebuild is only logged and rolls back only the links.
NoteWritten finish_writes(Connection& conn, const PullRun& run, const ManifestEntry& entry,
                          std::int64_t note_id, const Placement& placement,
                          const std::optional<std::string>& link_source) {
    if (!placement.keeps_local) {
        if (auto r = database::notes::set_folder_moved_at(conn, note_id, entry.folder_moved_at); !r)
            return failed("对齐文件夹移动时间失败", entry, r.error());
    }
    if (auto r = database::sync_v1::upsert_remote_state(conn, run.ctx.backend_id, note_id,
                                                        entry.remote_path, entry.content_hash,
                                                        entry.updated_at, false);
        !r) {
        return std::unexpected(
            fmt::format("upsert sync_remote_state 失败: {}", r.error().display()));
    }
    if (!link_source) return note_id;
    auto links = [&]() -> Result<void> {
        auto sp = TRY(vl_core::sql::Savepoint::begin(conn, "pull_note_links"));
        TRY(database::links::update_links_from_content(conn, note_id, *link_source));
        TRY(sp.commit());
        return {};
    }();
    if (!links) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 重建反链失败 {}: {}", entry.title,
                           links.error().display());
    }
    return note_id;
}

NoteWritten overwrite_writes(Connection& conn, const PullRun& run, const ManifestEntry& entry,
                             std::int64_t note_id, const Placement& placement,
                             const note_md::ParsedNote& parsed) {
    if (auto w = database::notes::overwrite_note_from_sync(
            conn, note_id, {parsed.title, parsed.body, placement.folder_id}, entry.updated_at);
        !w)
        return failed("更新本地笔记失败", entry, w.error());
    if (auto r = database::notes::align_daily_flag(conn, note_id, entry.is_daily, entry.daily_date);
        !r)
        return failed("对齐日记标记失败", entry, r.error());
    if (entry.is_hidden) {
        if (auto r = database::notes::mark_hidden(conn, note_id); !r)
            return failed("对齐隐藏标记失败", entry, r.error());
    }
    if (auto r = database::notes::apply_note_type(conn, note_id, note_type_of(entry), parsed.body);
        !r)
        return failed("对齐笔记类型失败", entry, r.error());
    const ManifestEntry* local = run.local_entry(entry.stable_id);
    if (entry.tags && (!local || entry.updated_at >= local->updated_at)) {
        if (auto r = database::tags::set_note_tags(conn, note_id, *entry.tags); !r)
            return failed("对齐标签失败", entry, r.error());
    }
    return finish_writes(conn, run, entry, note_id, placement,
                         link_text(note_type_of(entry), parsed.body));
}

NoteWritten create_writes(Connection& conn, const PullRun& run, const ManifestEntry& entry,
                          const Placement& placement, const note_md::ParsedNote& parsed) {
    auto created = database::notes::insert_note_from_sync(
        conn, {placement.folder_id, parsed.title, parsed.body, entry.stable_id, entry.is_daily,
               entry.daily_date, entry.is_hidden});
    if (!created) return failed("新建本地笔记失败", entry, created.error());
    const std::int64_t id = created->id;
    if (entry.tags) {
        if (auto r = database::tags::set_note_tags(conn, id, *entry.tags); !r)
            return failed("新建笔记设置标签失败", entry, r.error());
    }
    if (entry.note_type) {
        if (auto r = database::notes::apply_note_type(conn, id, *entry.note_type, parsed.body); !r)
            return failed("新建笔记设置类型失败", entry, r.error());
    }
    if (auto r = database::notes::set_note_timestamps(conn, id, entry.updated_at, entry.created_at);
        !r)
        return failed("新建笔记对齐时间失败", entry, r.error());
    return finish_writes(conn, run, entry, id, placement,
                         link_text(note_type_of(entry), parsed.body));
}

void count_or_report(PullRun& run, const NoteWritten& written) {
    if (written)
        ++run.result.downloaded;
    else
        push_error(run, written.error());
}

Result<void> apply_plain(PullRun& run, const ManifestEntry& entry, const Placement& placement,
                         const std::string& text) {
    const note_md::ParsedNote parsed = note_md::parse_note_md(text, entry.title);
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(run.ctx.db, entry.stable_id));
    if (note_id && run.conflicts(entry.stable_id, *note_id, entry.content_hash)) {
        auto written = write_conflict_file(run.ctx.conflict_dir, entry.stable_id, text);
        if (!written) {
            push_error(run, fmt::format("写冲突文件失败 ({}): {}", entry.title,
                                        written.error().display()));
        } else {
            ++run.result.conflicts;
            vl_core::log::warn(
                kLogTarget,
                "[sync_v1] 笔记 {} 本地/远端各改各的，已把远端版本落冲突文件，本地保留"
                "（等用户在设置页解决）",
                entry.title);
        }
        return {};
    }
    if (note_id) {
        // Committed before the text is replaced: the text being replaced may
        // exist nowhere else.
        services::snapshot::snapshot_before_replace(run.ctx.db, *note_id);
        count_or_report(
            run, in_one_transaction(run.ctx.db, "更新本地笔记失败", entry, [&](Connection& conn) {
                return overwrite_writes(conn, run, entry, *note_id, placement, parsed);
            }));
    } else {
        count_or_report(
            run, in_one_transaction(run.ctx.db, "新建本地笔记失败", entry, [&](Connection& conn) {
                return create_writes(conn, run, entry, placement, parsed);
            }));
    }
    return {};
}

Result<void> apply_encrypted(PullRun& run, const ManifestEntry& entry, const Placement& placement,
                             const std::string& text) {
    if (!run.encrypted_allowed) {
        ++run.result.encrypted_skipped;
        vl_core::log::warn(kLogTarget, "[sync_v1] 跳过加密笔记 {}（vault meta 不匹配或缺失）",
                           entry.title);
        return {};
    }
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(run.ctx.db, entry.stable_id));
    if (note_id && run.conflicts(entry.stable_id, *note_id, entry.content_hash)) {
        auto written = write_conflict_file(run.ctx.conflict_dir, entry.stable_id, text);
        if (!written) {
            push_error(run, fmt::format("写加密冲突文件失败 ({}): {}", entry.title,
                                        written.error().display()));
        } else {
            ++run.result.conflicts;
            vl_core::log::warn(kLogTarget,
                               "[sync_v1] 加密笔记 {} 本地/远端各改各的，已落冲突文件，本地保留"
                               "（密文不可合并，请在设置页处理）",
                               entry.title);
        }
        return {};
    }
    auto blob = crypto::base64_decode(text);
    if (!blob) {
        push_error(run, fmt::format("加密笔记 {} base64 解码失败: {}", entry.title, blob.error()));
        return {};
    }
    count_or_report(
        run, in_one_transaction(run.ctx.db, "写入加密笔记失败", entry, [&](Connection& conn) {
            auto id = database::notes::write_encrypted_note_from_sync(
                conn, entry.stable_id, entry.title, placement.folder_id, *blob);
            if (!id) return NoteWritten(failed("写入加密笔记失败", entry, id.error()));
            if (auto r = database::notes::set_note_timestamps(conn, *id, entry.updated_at,
                                                              entry.created_at);
                !r)
                return NoteWritten(failed("对齐加密笔记时间失败", entry, r.error()));
            // Encrypted notes get no links: their text is not readable here.
            return finish_writes(conn, run, entry, *id, placement, std::nullopt);
        }));
    return {};
}

}  // namespace

bool PullRun::conflicts(std::string_view stable_id, std::int64_t note_id,
                        std::string_view remote_hash) const {
    std::optional<std::string> local_hash;
    if (const ManifestEntry* l = local_entry(stable_id)) local_hash = l->content_hash;
    std::optional<std::string> synced;
    if (auto it = remote_state.find(note_id); it != remote_state.end())
        synced = it->second.last_synced_hash;
    return is_conflict(local_hash, synced, remote_hash);
}

bool remote_path_usable(const ManifestEntry& entry, std::vector<std::string>& errors) {
    auto valid = services::lan_server::validate_rel_path(entry.remote_path);
    if (valid) return true;
    errors.push_back(fmt::format("远端笔记「{}」的文件路径不合法（{}），已跳过: {}", entry.title,
                                 valid.error(), entry.remote_path));
    return false;
}

Result<void> apply_remote_notes(PullRun& run, std::span<const ManifestEntry> notes) {
    const std::uint64_t total = notes.size();
    std::uint64_t position = 0;
    for (const ManifestEntry& entry : notes) {
        ++position;
        run.ctx.progress("download", position, total, fmt::format("下载 {}", entry.title));
        if (!remote_path_usable(entry, run.result.errors)) continue;
        auto fetched = TRY(run.ctx.backend.get_note(entry.remote_path));
        if (!fetched) {
            push_error(run,
                       fmt::format("云端缺少「{}」的正文文件（{}），已从云端清单移除；有这篇笔记的"
                                   "设备下次同步会自动补传",
                                   entry.title, entry.remote_path));
            run.dangling.push_back({entry.stable_id, entry.content_hash});
            continue;
        }
        const Placement placement = TRY(resolve_folder(run, entry));
        if (entry.encrypted)
            TRY(apply_encrypted(run, entry, placement, *fetched));
        else
            TRY(apply_plain(run, entry, placement, *fetched));
    }
    return {};
}

void write_conflict_pairs(PullRun& run,
                          std::span<const std::pair<ManifestEntry, ManifestEntry>> pairs) {
    for (const auto& [local, remote] : pairs) {
        ++run.result.conflicts;
        if (!remote_path_usable(remote, run.result.errors)) continue;
        auto fetched = run.ctx.backend.get_note(remote.remote_path);
        if (!fetched) {
            push_error(run, fmt::format("拉远端冲突文件失败: {}", fetched.error().display()));
            continue;
        }
        if (!*fetched) continue;
        auto written = write_conflict_file(run.ctx.conflict_dir, remote.stable_id, **fetched);
        if (!written) push_error(run, fmt::format("写冲突文件失败: {}", written.error().display()));
    }
}

}  // namespace velmora::services::sync_v1::pull
