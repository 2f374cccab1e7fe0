// Applying the remote notes of a pull: each note file the remote has newer
// is fetched and written over the local note (after a snapshot), created,
// or, when the note changed on both sides, kept as a conflict copy beside
// the untouched local note. Encrypted notes travel as opaque blobs. Note
// files are fetched in small batches without the connection; each batch is
// then applied in one transaction, each note in a savepoint of its own.
#include <fmt/format.h>
#include <sqlite3.h>

#include <expected>
#include <vector>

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

Result<Placement> resolve_folder(Connection& conn, const PullRun& run, const ManifestEntry& entry) {
    Placement placement;
    std::string path = entry.folder_path;
    const ManifestEntry* local = run.local_entry(entry.stable_id);
    if (local && later(local->folder_moved_at, entry.folder_moved_at)) {
        placement.keeps_local = true;
        path = local->folder_path;
    } else if (entry.folder_uuid) {
        auto found = TRY(database::folders::find_folder_id_by_uuid(conn, *entry.folder_uuid));
        if (found) {
            placement.folder_id = found;
            return placement;
        }
    }
    if (!path.empty()) placement.folder_id = TRY(database::folders::ensure_folder_path(conn, path));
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

// A note file fetched for the batch being applied; a plain note's text is
// read before the connection is taken.
struct FetchedNote {
    const ManifestEntry* entry = nullptr;
    std::string text;
    note_md::ParsedNote parsed;
};

// How many fetched notes are applied in one transaction: enough that the
// cost of a commit (and of the full-text segment each commit adds) is spread
// over many notes, few enough that other commands wait only briefly for the
// connection and a killed pull loses little work.
constexpr std::size_t kBatchNotes = 50;
constexpr std::size_t kBatchBytes = 4U << 20;

// The notes of a batch written so far, counted once the batch has committed.
struct PendingNote {
    const ManifestEntry* entry;
    std::string_view what;
};

// Runs the writes of one note in a savepoint of the batch's transaction, so
// that a note is applied whole or not at all: a failed write leaves neither
// a half-written note nor a rewritten note whose sync_remote_state still
// names its previous version (which would make it look edited here).
template <class Writes>
NoteWritten in_note_savepoint(Connection& conn, std::string_view what, const ManifestEntry& entry,
                              Writes&& writes) {
    auto sp = vl_core::sql::Savepoint::begin(conn, "pull_note");
    if (!sp) return failed(what, entry, sp.error());
    NoteWritten written = writes();
    if (!written) return written;  // rolled back by sp
    if (auto released = sp->commit(); !released) return failed(what, entry, released.error());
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
    // Type and remote times go in with the row, so its full-text and word
    // counts are written once.
    auto created = database::notes::insert_pulled_note(
        conn,
        {placement.folder_id, parsed.title, parsed.body, entry.stable_id, entry.is_daily,
         entry.daily_date, entry.is_hidden},
        {note_type_of(entry), entry.updated_at,
         entry.created_at ? std::optional<std::string_view>(*entry.created_at) : std::nullopt});
    if (!created) return failed("新建本地笔记失败", entry, created.error());
    const std::int64_t id = *created;
    if (entry.tags) {
        if (auto r = database::tags::set_note_tags(conn, id, *entry.tags); !r)
            return failed("新建笔记设置标签失败", entry, r.error());
    }
    return finish_writes(conn, run, entry, id, placement,
                         link_text(note_type_of(entry), parsed.body));
}

// The transaction a batch of notes is applied in, and the notes written in
// it so far: they are counted only once it has committed.
struct Batch {
    Connection& conn;
    std::vector<PendingNote> written;
};

void count_or_report(PullRun& run, Batch& batch, std::string_view what, const ManifestEntry& entry,
                     const NoteWritten& written) {
    if (written)
        batch.written.push_back({&entry, what});
    else
        push_error(run, written.error());
}

Result<void> apply_plain(PullRun& run, Batch& batch, const ManifestEntry& entry,
                         const Placement& placement, const FetchedNote& note) {
    Connection& conn = batch.conn;
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(conn, entry.stable_id));
    if (note_id && run.conflicts(entry.stable_id, *note_id, entry.content_hash)) {
        auto written = write_conflict_file(run.ctx.conflict_dir, entry.stable_id, note.text);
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
        // Written in the batch's transaction ahead of the note's own
        // savepoint: the text being replaced may exist nowhere else, and its
        // snapshot stays even when the writes that replace it fail.
        services::snapshot::snapshot_before_replace(conn, *note_id);
        constexpr std::string_view kWhat = "更新本地笔记失败";
        count_or_report(run, batch, kWhat, entry, in_note_savepoint(conn, kWhat, entry, [&] {
                            return overwrite_writes(conn, run, entry, *note_id, placement,
                                                    note.parsed);
                        }));
    } else {
        constexpr std::string_view kWhat = "新建本地笔记失败";
        count_or_report(run, batch, kWhat, entry, in_note_savepoint(conn, kWhat, entry, [&] {
                            return create_writes(conn, run, entry, placement, note.parsed);
                        }));
    }
    return {};
}

Result<void> apply_encrypted(PullRun& run, Batch& batch, const ManifestEntry& entry,
                             const Placement& placement, const std::string& text) {
    if (!run.encrypted_allowed) {
        ++run.result.encrypted_skipped;
        vl_core::log::warn(kLogTarget, "[sync_v1] 跳过加密笔记 {}（vault meta 不匹配或缺失）",
                           entry.title);
        return {};
    }
    Connection& conn = batch.conn;
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(conn, entry.stable_id));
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
    constexpr std::string_view kWhat = "写入加密笔记失败";
    count_or_report(run, batch, kWhat, entry, in_note_savepoint(conn, kWhat, entry, [&] {
                        auto id = database::notes::write_encrypted_note_from_sync(
                            conn, entry.stable_id, entry.title, placement.folder_id, *blob);
                        if (!id) return NoteWritten(failed(kWhat, entry, id.error()));
                        if (auto r = database::notes::set_note_timestamps(
                                conn, *id, entry.updated_at, entry.created_at);
                            !r)
                            return NoteWritten(failed("对齐加密笔记时间失败", entry, r.error()));
                        // Encrypted notes get no links: their text is not readable here.
                        return finish_writes(conn, run, entry, *id, placement, std::nullopt);
                    }));
    return {};
}

Result<void> apply_fetched(PullRun& run, Batch& batch, const FetchedNote& note) {
    const ManifestEntry& entry = *note.entry;
    const Placement placement = TRY(resolve_folder(batch.conn, run, entry));
    if (entry.encrypted) return apply_encrypted(run, batch, entry, placement, note.text);
    return apply_plain(run, batch, entry, placement, note);
}

// What the failure of a whole batch (its begin or commit) is called for one
// of its notes.
std::string_view batch_what(const ManifestEntry& entry) {
    return entry.encrypted ? std::string_view("写入加密笔记失败")
                           : std::string_view("写入本地笔记失败");
}

// Notes of a batch whose transaction did not commit: one errors line each;
// the next pull takes them again.
void report_uncommitted(PullRun& run, std::span<const PendingNote> notes, const AppError& error) {
    for (const PendingNote& n : notes) push_error(run, failed(n.what, *n.entry, error).error());
}

// Applies the fetched notes under one hold of the connection, in one
// BEGIN IMMEDIATE transaction. A failing note lookup or folder lookup ends
// the pull after the notes before it have been committed. Should SQLite
// roll the whole transaction back on a failed write (a full disk, an I/O
// error), the notes written before it are reported and the rest of the batch
// goes on in a new transaction.
Result<void> apply_batch(PullRun& run, std::span<const FetchedNote> notes) {
    if (notes.empty()) return {};
    auto guard = database::lock_conn(run.ctx.db);
    if (!guard) {
        for (const FetchedNote& n : notes)
            push_error(run, failed(batch_what(*n.entry), *n.entry, guard.error()).error());
        return {};
    }
    Connection& conn = guard->conn();
    // The batches run the same few statements for every note.
    vl_core::sql::KeptStatements kept(conn);
    std::size_t next = 0;
    while (next < notes.size()) {
        auto tx = vl_core::sql::Savepoint::begin_write(conn, "pull_notes");
        if (!tx) {
            for (const FetchedNote& n : notes.subspan(next))
                push_error(run, failed(batch_what(*n.entry), *n.entry, tx.error()).error());
            return {};
        }
        Batch batch{conn, {}};
        Result<void> applied;
        bool rolled_back = false;
        while (next < notes.size() && applied && !rolled_back) {
            applied = apply_fetched(run, batch, notes[next++]);
            rolled_back = sqlite3_get_autocommit(conn.raw()) != 0;
        }
        if (rolled_back) {
            report_uncommitted(run, batch.written,
                               AppError::custom("数据库已回滚本批写入，下次同步会重新拉取"));
            if (!applied) return applied;
            continue;
        }
        if (auto committed = tx->commit(); !committed) {
            report_uncommitted(run, batch.written, committed.error());
        } else {
            run.result.downloaded += batch.written.size();
        }
        if (!applied) return applied;
    }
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
    std::vector<FetchedNote> batch;
    std::size_t batch_bytes = 0;
    for (const ManifestEntry& entry : notes) {
        ++position;
        run.ctx.progress("download", position, total, fmt::format("下载 {}", entry.title));
        if (!remote_path_usable(entry, run.result.errors)) continue;
        auto fetched = run.ctx.backend.get_note(entry.remote_path);
        if (!fetched && fetched.error().kind() == ErrorKind::Io) {
            // A local folder that cannot hand over this one file (a symbolic
            // link planted in it, a folder at the path, no permission) says
            // so for this entry; the other notes still come.
            push_error(run, fmt::format("读取远端笔记「{}」失败，已跳过: {}", entry.title,
                                        fetched.error().display()));
            continue;
        }
        if (!fetched) {
            // The notes fetched before the failure are not lost with it.
            TRY(apply_batch(run, batch));
            return fail(std::move(fetched.error()));
        }
        if (!*fetched) {
            push_error(run,
                       fmt::format("云端缺少「{}」的正文文件（{}），已从云端清单移除；有这篇笔记的"
                                   "设备下次同步会自动补传",
                                   entry.title, entry.remote_path));
            run.dangling.push_back({entry.stable_id, entry.content_hash});
            continue;
        }
        FetchedNote note{&entry, std::move(**fetched), {}};
        if (!entry.encrypted) note.parsed = note_md::parse_note_md(note.text, entry.title);
        batch_bytes += note.text.size() + note.parsed.body.size();
        batch.push_back(std::move(note));
        if (batch.size() >= kBatchNotes || batch_bytes >= kBatchBytes) {
            TRY(apply_batch(run, batch));
            batch.clear();
            batch_bytes = 0;
        }
    }
    return apply_batch(run, batch);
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
