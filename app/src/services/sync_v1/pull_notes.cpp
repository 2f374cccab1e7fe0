// Applying the remote notes of a pull: each note file the remote has newer
// is fetched and written over the local note (after a snapshot), created,
// or, when the note changed on both sides, kept as a conflict copy beside
// the untouched local note. Encrypted notes travel as opaque blobs. Note
// files are fetched in batches without the connection; each batch is then
// applied in one transaction, and its conflict copies are written once that
// transaction has committed, with the connection released.
//
// A note is applied whole or not at all. A batch is first applied with its
// transaction as the only unit, which is what almost every batch needs; when
// a write fails, the batch is rolled back and applied again with each note
// in a savepoint of its own, so the failure undoes that note alone. A
// savepoint for every note would cost more than the note: each statement
// that opens one makes the full-text index write out what it holds in
// memory (an overwritten note's new entries), a segment per note instead of
// one per batch. For the same reason the entries and word counts of the new
// notes are written once per batch (database::notes::DeferredNoteIndexing).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "database/folders.h"
#include "database/links.h"
#include "database/note_sync.h"
#include "database/sync_v1_pull.h"
#include "services/lan_server/rel_path.h"
#include "services/snapshot.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull_run.h"
#include "services/whiteboard.h"
#include "util/hash.h"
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

Result<Placement> resolve_folder(Connection& conn, PullRun& run, const ManifestEntry& entry) {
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
    if (path.empty()) return placement;
    // Most notes share a few folders: each path is resolved once.
    auto& known = run.held.folder_paths;
    if (auto it = known.find(path); it != known.end()) {
        placement.folder_id = it->second;
        return placement;
    }
    placement.folder_id = TRY(database::folders::ensure_folder_path(conn, path));
    if (placement.folder_id) known.emplace(std::move(path), *placement.folder_id);
    return placement;
}

std::string_view note_type_of(const ManifestEntry& entry) {
    return entry.note_type ? std::string_view(*entry.note_type) : std::string_view("markdown");
}

// What the links of a note are read from: its body, or a whiteboard's
// scene text, made here and kept in `scene_text`.
std::string_view link_text(std::string_view note_type, std::string_view body,
                           std::string& scene_text) {
    if (note_type != "whiteboard") return body;
    auto scene = services::whiteboard::validate_scene(body);
    scene_text = scene ? services::whiteboard::scene_search_text(*scene) : std::string();
    return scene_text;
}

// The writes of one note end at their first failure, which becomes the
// note's one errors line.
using NoteWritten = std::expected<std::int64_t, std::string>;

std::unexpected<std::string> failed(std::string_view what, const ManifestEntry& entry,
                                    const AppError& error) {
    return std::unexpected(
        fmt::format("{} {}: {}", what, shown_text(entry.title), error.display()));
}

// A note file fetched for the batch being applied; a plain note's text is
// read before the connection is taken.
struct FetchedNote {
    const ManifestEntry* entry = nullptr;
    std::string text;
    // The title, and where the body lies (in `text`, unless rewritten).
    note_md::NoteParts parts;
    // Of the parsed body, as a new note stores them.
    std::int64_t word_count = 0;
    std::string body_hash;
    // The contentHash the note has here once it is written, as the local
    // manifest reads it from the note: what this device then holds as
    // synced with the store, even when the manifest's entry names another.
    std::string taken_hash;

    std::string_view body() const { return parts.body(text); }
};

// How many fetched notes are applied in one transaction: enough that the
// cost of a commit (the pages of every index it touches, and the full-text
// segment it adds) is spread over many notes, few enough that other commands
// wait only briefly for the connection and a killed pull loses little work.
constexpr std::size_t kBatchNotes = 500;
constexpr std::size_t kBatchBytes = 6U << 20;

// What undoes a failed write of one note.
enum class Atomicity {
    // The batch's transaction: the batch is rolled back and applied again
    // with the next form.
    Batch,
    // A savepoint per note (and one more for its links, whose failure is
    // only logged), so a failure undoes that note alone.
    PerNote,
};

// The notes of a batch written so far, counted once the batch has committed.
struct PendingNote {
    const ManifestEntry* entry;
    std::string_view what;
    std::int64_t id;
};

// A conflict copy found in a batch, written once the batch has committed.
struct ConflictCopy {
    const ManifestEntry* entry;
    const std::string* text;
};

// One transaction's work on a batch of notes: the writes go to the
// database, everything else waits here until the transaction has ended, so
// that a batch applied again reports nothing twice and a batch rolled back
// leaves no conflict copy behind.
struct BatchOutcome {
    std::vector<PendingNote> written;
    std::vector<std::string> errors;
    std::vector<ConflictCopy> conflicts;
    std::vector<const ManifestEntry*> encrypted_skipped;
    // (title, note) of each link whose title found no note.
    std::vector<std::pair<std::string, std::int64_t>> unresolved;
    // A write failed while the transaction was the only unit.
    bool needs_note_savepoints = false;
};

// The connection and how failures are undone while a batch is applied.
struct Batch {
    Connection& conn;
    Atomicity atomicity;
    BatchOutcome& out;
    database::notes::DeferredNoteIndexing& indexing;
    HeldLookups& held;
};

// Runs the writes of one note so that it is applied whole or not at all: a
// failed write leaves neither a half-written note nor a rewritten note whose
// sync_remote_state still names its previous version (which would make it
// look edited here).
template <class Writes>
NoteWritten as_one_unit(Batch& batch, std::string_view what, const ManifestEntry& entry,
                        Writes&& writes) {
    if (batch.atomicity == Atomicity::Batch) return writes();
    auto sp = vl_core::sql::Savepoint::begin(batch.conn, "pull_note");
    if (!sp) return failed(what, entry, sp.error());
    const std::size_t unresolved = batch.out.unresolved.size();
    NoteWritten written = writes();
    if (!written) {
        // Rolled back by sp, with the links it named.
        batch.out.unresolved.resize(unresolved);
        return written;
    }
    if (auto released = sp->commit(); !released) return failed(what, entry, released.error());
    return written;
}

database::WriteUnit tag_unit(const Batch& batch) {
    return batch.atomicity == Atomicity::Batch ? database::WriteUnit::Callers
                                               : database::WriteUnit::Own;
}

// Whether a note's write already set its folder move time.
enum class MoveTime { Pending, Written };

// Folder move time, remote state and links of a note just written. A
// failed link rebuild is only logged and undoes only the links (in a batch
// that is its own unit, it has the batch applied again note by note).
NoteWritten finish_writes(Batch& batch, const PullRun& run, const FetchedNote& note,
                          std::int64_t note_id, const Placement& placement,
                          std::optional<std::string_view> link_source,
                          MoveTime move_time = MoveTime::Pending) {
    const ManifestEntry& entry = *note.entry;
    Connection& conn = batch.conn;
    if (!placement.keeps_local && move_time == MoveTime::Pending) {
        if (auto r = database::notes::set_folder_moved_at(conn, note_id, entry.folder_moved_at); !r)
            return failed("对齐文件夹移动时间失败", entry, r.error());
    }
    if (auto r = database::sync_v1::upsert_remote_state(conn, run.ctx.backend_id, note_id,
                                                        entry.remote_path, note.taken_hash,
                                                        entry.updated_at, false);
        !r) {
        return std::unexpected(
            fmt::format("upsert sync_remote_state 失败: {}", r.error().display()));
    }
    if (!link_source) return note_id;
    // Titles are found among the notes as they are now; what found none is
    // looked up again once the pull has written every note.
    const database::links::TitleLookup by_title =
        [&](const std::string& normalized) -> Result<std::optional<std::int64_t>> {
        auto found = TRY(batch.held.titles.find(conn, normalized));
        if (!found) batch.out.unresolved.emplace_back(normalized, note_id);
        return found;
    };
    if (batch.atomicity == Atomicity::Batch) {
        if (auto r =
                database::links::update_links_from_content(conn, note_id, *link_source, by_title);
            !r)
            return failed("重建反链失败", entry, r.error());
        return note_id;
    }
    const std::size_t unresolved = batch.out.unresolved.size();
    auto links = [&]() -> Result<void> {
        auto sp = TRY(vl_core::sql::Savepoint::begin(conn, "pull_note_links"));
        TRY(database::links::update_links_from_content(conn, note_id, *link_source, by_title));
        TRY(sp.commit());
        return {};
    }();
    if (!links) {
        batch.out.unresolved.resize(unresolved);
        vl_core::log::warn(kLogTarget, "[sync_v1] 重建反链失败 {}: {}", shown_text(entry.title),
                           links.error().display());
    }
    return note_id;
}

NoteWritten overwrite_writes(Batch& batch, const PullRun& run, const ManifestEntry& entry,
                             std::int64_t note_id, const Placement& placement,
                             const FetchedNote& note) {
    Connection& conn = batch.conn;
    const std::string_view body = note.body();
    if (auto w = database::notes::overwrite_note_from_sync(
            conn, note_id, {note.parts.title, body, placement.folder_id}, entry.updated_at);
        !w)
        return failed("更新本地笔记失败", entry, w.error());
    if (auto r = batch.held.titles.note_rewritten(
            conn, note_id, database::links::normalize_title(note.parts.title));
        !r)
        return failed("更新本地笔记失败", entry, r.error());
    if (auto r = database::notes::align_daily_flag(conn, note_id, entry.is_daily, entry.daily_date);
        !r)
        return failed("对齐日记标记失败", entry, r.error());
    if (entry.is_hidden) {
        if (auto r = database::notes::mark_hidden(conn, note_id); !r)
            return failed("对齐隐藏标记失败", entry, r.error());
    }
    if (auto r = database::notes::apply_note_type(conn, note_id, note_type_of(entry), body); !r)
        return failed("对齐笔记类型失败", entry, r.error());
    const ManifestEntry* local = run.local_entry(entry.stable_id);
    if (entry.tags && (!local || entry.updated_at >= local->updated_at)) {
        if (auto r = database::tags::set_note_tags(conn, note_id, *entry.tags, tag_unit(batch)); !r)
            return failed("对齐标签失败", entry, r.error());
    }
    std::string scene_text;
    return finish_writes(batch, run, note, note_id, placement,
                         link_text(note_type_of(entry), body, scene_text));
}

NoteWritten create_writes(Batch& batch, const PullRun& run, const ManifestEntry& entry,
                          const Placement& placement, const FetchedNote& note) {
    const std::string_view body = note.body();
    Connection& conn = batch.conn;
    // Type, remote times and the folder move time go in with the row, so
    // its full-text and word counts are written once.
    auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    const std::string normalized = database::links::normalize_title(note.parts.title);
    auto created = database::notes::insert_pulled_note(
        conn,
        {placement.folder_id, note.parts.title, body, entry.stable_id, entry.is_daily,
         entry.daily_date, entry.is_hidden},
        {note_type_of(entry), entry.updated_at, view(entry.created_at),
         placement.keeps_local ? std::nullopt : view(entry.folder_moved_at), note.word_count,
         note.body_hash.empty() ? std::nullopt : std::optional<std::string_view>(note.body_hash),
         normalized});
    if (!created) return failed("新建本地笔记失败", entry, created.error());
    const std::int64_t id = *created;
    batch.indexing.counted(id);
    if (auto r = batch.held.titles.note_inserted(conn, id, normalized, entry.updated_at); !r)
        return failed("新建本地笔记失败", entry, r.error());
    if (entry.tags) {
        if (auto r = database::tags::set_note_tags(conn, id, *entry.tags, tag_unit(batch)); !r)
            return failed("新建笔记设置标签失败", entry, r.error());
    }
    std::string scene_text;
    return finish_writes(batch, run, note, id, placement,
                         link_text(note_type_of(entry), body, scene_text), MoveTime::Written);
}

void count_or_report(Batch& batch, std::string_view what, const ManifestEntry& entry,
                     const NoteWritten& written) {
    if (written) {
        batch.out.written.push_back({&entry, what, *written});
        return;
    }
    // What is held may include what was undone.
    batch.held.forget();
    batch.out.errors.push_back(written.error());
    if (batch.atomicity == Atomicity::Batch) batch.out.needs_note_savepoints = true;
}

// A note edited here whose store version is the one last synced: nothing
// comes, and the edit goes up with the next push.
Result<void> kept_edit(const ManifestEntry& entry) {
    vl_core::log::info(kLogTarget,
                       "[sync_v1] 笔记 {} 云端仍是本机上次同步的版本，本机的修改留待下次推送",
                       shown_text(entry.title));
    return {};
}

Result<void> apply_plain(PullRun& run, Batch& batch, const ManifestEntry& entry,
                         const Placement& placement, const FetchedNote& note) {
    Connection& conn = batch.conn;
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(conn, entry.stable_id));
    const Verdict verdict = note_id ? run.verdict(*note_id, entry, note.taken_hash) : Verdict::Take;
    if (verdict == Verdict::Keep) return kept_edit(entry);
    if (verdict == Verdict::Conflict) {
        batch.out.conflicts.push_back({&entry, &note.text});
        return {};
    }
    if (note_id) {
        // Written in the batch's transaction ahead of the note's own unit:
        // the text being replaced may exist nowhere else, and its snapshot
        // stays even when the writes that replace it fail.
        services::snapshot::snapshot_before_replace(conn, *note_id);
        constexpr std::string_view kWhat = "更新本地笔记失败";
        count_or_report(batch, kWhat, entry, as_one_unit(batch, kWhat, entry, [&] {
                            return overwrite_writes(batch, run, entry, *note_id, placement, note);
                        }));
    } else {
        constexpr std::string_view kWhat = "新建本地笔记失败";
        count_or_report(batch, kWhat, entry, as_one_unit(batch, kWhat, entry, [&] {
                            return create_writes(batch, run, entry, placement, note);
                        }));
    }
    return {};
}

Result<void> apply_encrypted(PullRun& run, Batch& batch, const Placement& placement,
                             const FetchedNote& note) {
    const ManifestEntry& entry = *note.entry;
    const std::string& text = note.text;
    if (!run.encrypted_allowed) {
        batch.out.encrypted_skipped.push_back(&entry);
        return {};
    }
    Connection& conn = batch.conn;
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(conn, entry.stable_id));
    const Verdict verdict = note_id ? run.verdict(*note_id, entry, note.taken_hash) : Verdict::Take;
    if (verdict == Verdict::Keep) return kept_edit(entry);
    if (verdict == Verdict::Conflict) {
        batch.out.conflicts.push_back({&entry, &text});
        return {};
    }
    auto blob = crypto::base64_decode(text);
    if (!blob) {
        batch.out.errors.push_back(
            fmt::format("加密笔记 {} base64 解码失败: {}", shown_text(entry.title), blob.error()));
        return {};
    }
    constexpr std::string_view kWhat = "写入加密笔记失败";
    count_or_report(batch, kWhat, entry, as_one_unit(batch, kWhat, entry, [&] {
                        auto id = database::notes::write_encrypted_note_from_sync(
                            conn, entry.stable_id, entry.title, placement.folder_id, *blob);
                        if (!id) return NoteWritten(failed(kWhat, entry, id.error()));
                        if (auto r = database::notes::set_note_timestamps(
                                conn, *id, entry.updated_at, entry.created_at);
                            !r)
                            return NoteWritten(failed("对齐加密笔记时间失败", entry, r.error()));
                        if (auto r = batch.held.titles.note_rewritten(
                                conn, *id, database::links::normalize_title(entry.title));
                            !r)
                            return NoteWritten(failed(kWhat, entry, r.error()));
                        // Encrypted notes get no links: their text is not readable here.
                        return finish_writes(batch, run, note, *id, placement, std::nullopt);
                    }));
    return {};
}

Result<void> apply_fetched(PullRun& run, Batch& batch, const FetchedNote& note) {
    const ManifestEntry& entry = *note.entry;
    const Placement placement = TRY(resolve_folder(batch.conn, run, entry));
    if (entry.encrypted) return apply_encrypted(run, batch, placement, note);
    return apply_plain(run, batch, entry, placement, note);
}

// What the failure of a whole batch (its begin or commit) is called for one
// of its notes.
std::string_view batch_what(const ManifestEntry& entry) {
    return entry.encrypted ? std::string_view("写入加密笔记失败")
                           : std::string_view("写入本地笔记失败");
}

// Frees the texts of notes that have been written, but for those that
// conflict copies still point to.
void let_go_texts(std::span<FetchedNote> notes, std::span<const ConflictCopy> conflicts) {
    for (FetchedNote& note : notes) {
        const bool copied =
            std::any_of(conflicts.begin(), conflicts.end(),
                        [&](const ConflictCopy& c) { return c.text == &note.text; });
        if (copied) continue;
        std::string().swap(note.text);
        note.parts.rewritten_body.reset();
    }
}

// Takes a transaction's outcome into the run's result; `uncommitted` is why
// its written notes did not last, none when it committed. The conflict
// copies of a committed transaction go to `copies`.
void settle(PullRun& run, BatchOutcome& out, const AppError* uncommitted,
            std::vector<ConflictCopy>& copies) {
    auto& errors = run.result.errors;
    // Each of these lines is a note that was not written.
    if (!out.errors.empty() || !out.encrypted_skipped.empty()) run.links.notes_left = true;
    errors.insert(errors.end(), std::make_move_iterator(out.errors.begin()),
                  std::make_move_iterator(out.errors.end()));
    for (const ManifestEntry* entry : out.encrypted_skipped) {
        ++run.result.encrypted_skipped;
        vl_core::log::warn(kLogTarget, "[sync_v1] 跳过加密笔记 {}（vault meta 不匹配或缺失）",
                           shown_text(entry->title));
    }
    if (uncommitted) {
        // The next pull takes these notes again.
        if (!out.written.empty()) run.links.notes_left = true;
        for (const PendingNote& n : out.written)
            errors.push_back(failed(n.what, *n.entry, *uncommitted).error());
        return;
    }
    run.result.downloaded += out.written.size();
    copies.insert(copies.end(), out.conflicts.begin(), out.conflicts.end());
    for (const PendingNote& n : out.written) run.links.written.push_back(n.id);
    for (auto& [title, note] : out.unresolved)
        run.links.unresolved[std::move(title)].push_back(note);
}

// Applies the fetched notes under one hold of the connection, in one
// BEGIN IMMEDIATE transaction. A failing note lookup or folder lookup ends
// the pull after the notes before it have been committed. Should SQLite
// roll the whole transaction back on a failed write (a full disk, an I/O
// error), the notes written before it are reported and the rest of the batch
// goes on in a new transaction. The conflict copies of what committed are
// handed back in `copies`.
Result<void> apply_under_lock(PullRun& run, std::span<FetchedNote> notes,
                              std::vector<ConflictCopy>& copies) {
    auto guard = database::lock_conn(run.ctx.db);
    if (!guard) {
        run.links.notes_left = true;
        for (const FetchedNote& n : notes)
            run.result.errors.push_back(
                failed(batch_what(*n.entry), *n.entry, guard.error()).error());
        return {};
    }
    Connection& conn = guard->conn();
    // The batches run the same few statements for every note.
    vl_core::sql::KeptStatements kept(conn);
    HeldLookups& held = run.held;
    // What others wrote since the last batch may have changed titles and
    // folders; what the batches write is told to what is held as they go.
    held.check(conn);
    struct MarkWhenDone {
        HeldLookups& held;
        Connection& conn;
        ~MarkWhenDone() { held.mark(conn); }
    } mark_when_done{held, conn};
    Atomicity atomicity = Atomicity::Batch;
    std::size_t next = 0;
    while (next < notes.size()) {
        const std::size_t first = next;
        std::optional<vl_core::sql::Savepoint> tx;
        if (auto begun = vl_core::sql::Savepoint::begin_write(conn, "pull_notes"); begun) {
            tx.emplace(std::move(*begun));
        } else {
            run.links.notes_left = true;
            for (const FetchedNote& n : notes.subspan(next))
                run.result.errors.push_back(
                    failed(batch_what(*n.entry), *n.entry, begun.error()).error());
            return {};
        }
        // No note of the batch changes the indexed text of a note it
        // inserted, so their full-text entries can wait for the commit.
        auto indexing = database::notes::DeferredNoteIndexing::begin(conn);
        BatchOutcome out;
        Batch batch{conn, atomicity, out, indexing, held};
        Result<void> applied;
        bool rolled_back = false;
        while (next < notes.size() && applied && !rolled_back && !out.needs_note_savepoints) {
            applied = apply_fetched(run, batch, notes[next++]);
            rolled_back = sqlite3_get_autocommit(conn.raw()) != 0;
        }
        if (out.needs_note_savepoints) {
            // Nothing of this attempt is kept: the batch again, note by note.
            tx.reset();
            held.forget();
            atomicity = Atomicity::PerNote;
            next = first;
            continue;
        }
        if (rolled_back) {
            held.forget();
            const AppError lost = AppError::custom("数据库已回滚本批写入，下次同步会重新拉取");
            settle(run, out, &lost, copies);
            if (!applied) return applied;
            continue;
        }
        // The index reads the new notes' texts back from their rows: the
        // copies fetched for them are let go first, so that a large note is
        // not held twice meanwhile. A conflict copy's text waits for its file.
        let_go_texts(notes.subspan(first, next - first), out.conflicts);
        Result<void> committed = indexing.finish();
        // The first batch that writes notes marks the pull's link pass as
        // owed, with its notes: a pull killed before the pass leaves it.
        const bool marks = !run.links.marked && !out.written.empty();
        if (committed && marks) {
            committed = database::sync_v1::set_links_owed(
                conn, run.ctx.backend_id, database::sync_v1::LinksOwed::Interrupted);
        }
        if (committed) {
            if (auto c = tx->commit(); !c) committed = fail(AppError::database(c.error()));
        }
        // A transaction whose index could not be completed is rolled back.
        tx.reset();
        if (!committed) held.forget();
        if (committed && marks) run.links.marked = true;
        settle(run, out, committed ? nullptr : &committed.error(), copies);
        if (!applied) return applied;
    }
    return {};
}

// The conflict copies of committed notes, written without the connection.
void write_conflict_copies(PullRun& run, std::span<const ConflictCopy> copies) {
    for (const ConflictCopy& copy : copies) {
        const ManifestEntry& entry = *copy.entry;
        auto written = run.conflict_copies.write(entry.stable_id, *copy.text);
        if (!written) {
            run.result.errors.push_back(fmt::format(
                "{} ({}): {}", entry.encrypted ? "写加密冲突文件失败" : "写冲突文件失败",
                shown_text(entry.title), written.error().display()));
            continue;
        }
        ++run.result.conflicts;
        if (entry.encrypted) {
            vl_core::log::warn(kLogTarget,
                               "[sync_v1] 加密笔记 {} 本地/远端各改各的，已落冲突文件，本地保留"
                               "（密文不可合并，请在设置页处理）",
                               shown_text(entry.title));
        } else {
            vl_core::log::warn(
                kLogTarget,
                "[sync_v1] 笔记 {} 本地/远端各改各的，已把远端版本落冲突文件，本地保留"
                "（等用户在设置页解决）",
                shown_text(entry.title));
        }
    }
    if (copies.empty()) return;
    if (auto flushed = run.conflict_copies.flush(); !flushed) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 冲突文件落盘失败: {}", flushed.error().display());
    }
}

Result<void> apply_batch(PullRun& run, std::span<FetchedNote> notes) {
    if (notes.empty()) return {};
    std::vector<ConflictCopy> copies;
    Result<void> applied = apply_under_lock(run, notes, copies);
    write_conflict_copies(run, copies);
    return applied;
}

// The hash a plain note's manifest entry should carry for what its file
// holds, as the local manifest computes it from the note it becomes (the
// backends hand over note files as valid UTF-8).
std::string file_hash(const note_md::NoteParts& parts, const std::string& body_hash) {
    return content_sync::note_hash_v2(parts.title, false, body_hash, std::nullopt);
}

std::string file_hash(const ManifestEntry& entry, std::string_view text) {
    auto blob = crypto::base64_decode(text);
    // A blob that cannot be decoded is reported where it is applied.
    if (!blob) return entry.content_hash;
    return content_sync::note_hash_v2(entry.title, true, std::nullopt, *blob);
}

// The hash that the note file `text` of `entry` gives the note here.
std::string hash_of_file(const ManifestEntry& entry, const std::string& text) {
    if (entry.encrypted) return file_hash(entry, std::string_view(text));
    const note_md::NoteParts parts = note_md::note_parts(text, entry.title);
    return file_hash(parts, util::sha256_hex(parts.body(text)));
}

// The notes fetched for one batch, with the lines their fetching added (a
// refused path, a missing file, a file that does not match its entry), in
// the order of the download list.
struct FetchedBatch {
    std::vector<FetchedNote> notes;
    // What the notes' texts take.
    std::size_t bytes = 0;
    std::vector<std::string> errors;
    std::vector<DanglingEntry> dangling;
    // Whether a note was passed over (its file refused, unreadable or missing).
    bool notes_left = false;
    // The backend error that ends the pull once the notes before it are in.
    std::optional<AppError> failure;
    bool last = false;
};

// Fetches the note files of the download list on a thread of its own, a
// batch or two ahead of the batch being written, so the store's latency and
// the reading of the files pass while the database works. It is the only
// user of the backend while it runs, and holds no lock.
class NoteFetcher {
  public:
    NoteFetcher(const PullContext& ctx, std::span<const ManifestEntry> notes)
        : thread_([this, &ctx, notes](std::stop_token stop) { run(ctx, notes, stop); }) {}
    ~NoteFetcher() {
        // Under the lock: the fetcher checks the stop and sleeps under it,
        // so the request cannot fall between the two and go unheard.
        {
            std::lock_guard lock(mutex_);
            thread_.request_stop();
        }
        ready_.notify_all();
    }

    // The next batch in order; waits for it.
    FetchedBatch next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        FetchedBatch batch = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= batch.bytes;
        ready_.notify_all();
        return batch;
    }

  private:
    // Batches fetched and not yet taken; the fetching waits beyond this, and
    // before it fetches a note while the batches waiting hold kAheadBytes:
    // so a large note is held here at most once beside the one being
    // written, whatever follows it.
    static constexpr std::size_t kAhead = 2;
    static constexpr std::size_t kAheadBytes = 2 * kBatchBytes;

    void hand_over(FetchedBatch batch, const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return queue_.size() < kAhead || stop.stop_requested(); });
        queued_bytes_ += batch.bytes;
        queue_.push_back(std::move(batch));
        ready_.notify_all();
    }

    void wait_for_room(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return queued_bytes_ < kAheadBytes || stop.stop_requested(); });
    }

    // The fetching, which never lets an exception out of its thread: one
    // thrown while a note is fetched or read (a library's, memory running
    // out) ends the pull with its text, after the notes fetched before it.
    void run(const PullContext& ctx, std::span<const ManifestEntry> notes,
             const std::stop_token& stop) noexcept {
        FetchedBatch batch;
        std::string failure;
        try {
            fetch(ctx, notes, stop, batch);
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
        }
        try {
            batch.failure =
                AppError::custom(fmt::format("读取远端笔记时出错，本次拉取已停止: {}",
                                             failure.empty() ? std::string("未知异常") : failure));
            batch.last = true;
            hand_over(std::move(batch), stop);
        } catch (...) {
            // Not even the failure could be handed over: the pull waits for
            // nothing, since a batch with no notes says the same.
            std::lock_guard lock(mutex_);
            FetchedBatch last;
            last.last = true;
            queue_.push_back(std::move(last));
            ready_.notify_all();
        }
    }

    void fetch(const PullContext& ctx, std::span<const ManifestEntry> notes,
               const std::stop_token& stop, FetchedBatch& batch) {
        const std::uint64_t total = notes.size();
        std::uint64_t position = 0;
        for (const ManifestEntry& entry : notes) {
            if (stop.stop_requested()) return;
            ++position;
            ctx.progress("download", position, total,
                         fmt::format("下载 {}", shown_text(entry.title)));
            if (!remote_path_usable(entry, batch.errors)) {
                batch.notes_left = true;
                continue;
            }
            wait_for_room(stop);
            auto fetched = ctx.backend.get_note(entry.remote_path);
            if (!fetched && is_note_file_too_large(fetched.error())) {
                // Refused before it was read; the file stays in the store,
                // and the next pull says so again.
                batch.errors.push_back(
                    fmt::format("远端笔记「{}」的文件（{}）超过单篇笔记 {} MiB "
                                "的上限，已跳过；其他笔记照常同步",
                                shown_text(entry.title), shown_text(entry.remote_path),
                                kMaxNoteFileBytes >> 20));
                batch.notes_left = true;
                continue;
            }
            if (!fetched && fetched.error().kind() == ErrorKind::Io) {
                // A local folder that cannot hand over this one file (a symbolic
                // link planted in it, a folder at the path, no permission) says
                // so for this entry; the other notes still come.
                batch.errors.push_back(fmt::format("读取远端笔记「{}」失败，已跳过: {}",
                                                   shown_text(entry.title),
                                                   fetched.error().display()));
                batch.notes_left = true;
                continue;
            }
            if (!fetched) {
                batch.failure = std::move(fetched.error());
                batch.last = true;
                hand_over(std::move(batch), stop);
                return;
            }
            if (!*fetched) {
                batch.errors.push_back(
                    fmt::format("云端缺少「{}」的正文文件（{}），已从云端清单移除；有这篇笔记的"
                                "设备下次同步会自动补传",
                                shown_text(entry.title), entry.remote_path));
                batch.dangling.push_back({entry.stable_id, entry.content_hash});
                batch.notes_left = true;
                continue;
            }
            FetchedNote note;
            note.entry = &entry;
            note.text = std::move(**fetched);
            if (!entry.encrypted) {
                note.parts = note_md::note_parts(note.text, entry.title);
                note.word_count =
                    database::notes::pulled_word_count(note_type_of(entry), note.body());
                note.body_hash = util::sha256_hex(note.body());
            }
            note.taken_hash = entry.encrypted ? file_hash(entry, note.text)
                                              : file_hash(note.parts, note.body_hash);
            if (note.taken_hash != entry.content_hash) {
                // The note is still taken as its file has it; the line shows
                // that the store was damaged or written by hand.
                batch.errors.push_back(
                    fmt::format("云端笔记「{}」的文件（{}）与云端清单记录的 contentHash 不符，"
                                "云端数据可能已损坏；已按文件内容同步",
                                shown_text(entry.title), entry.remote_path));
            }
            batch.bytes += note.text.size() +
                           (note.parts.rewritten_body ? note.parts.rewritten_body->size() : 0);
            batch.notes.push_back(std::move(note));
            if (batch.notes.size() >= kBatchNotes || batch.bytes >= kBatchBytes)
                hand_over(std::exchange(batch, {}), stop);
        }
        batch.last = true;
        hand_over(std::move(batch), stop);
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FetchedBatch> queue_;
    std::size_t queued_bytes_ = 0;
    // Last, so it starts when the rest is ready and is joined before it goes.
    std::jthread thread_;
};

}  // namespace

Verdict PullRun::verdict(std::int64_t note_id, const ManifestEntry& entry,
                         std::string_view taken_hash) const {
    std::optional<std::string> local_hash;
    if (const ManifestEntry* l = local_entry(entry.stable_id)) local_hash = l->content_hash;
    // The store's file holds what is here: whatever the entry says and
    // whoever edited, nothing of either side is lost by taking it.
    if (local_hash && *local_hash == taken_hash) return Verdict::Take;
    const database::sync_v1::RemoteStateRow* synced = nullptr;
    if (auto it = remote_state.find(note_id); it != remote_state.end()) synced = &it->second;
    if (synced && local_hash && *local_hash != synced->last_synced_hash &&
        entry.content_hash == synced->last_synced_hash &&
        entry.updated_at <= synced->last_synced_ts)
        return Verdict::Keep;
    std::optional<std::string> synced_hash;
    if (synced) synced_hash = synced->last_synced_hash;
    return is_conflict(local_hash, synced_hash, entry.content_hash) ? Verdict::Conflict
                                                                    : Verdict::Take;
}

bool remote_path_usable(const ManifestEntry& entry, std::vector<std::string>& errors) {
    auto valid = services::lan_server::validate_rel_path(entry.remote_path);
    if (valid) return true;
    errors.push_back(fmt::format("远端笔记「{}」的文件路径不合法（{}），已跳过: {}",
                                 shown_text(entry.title), valid.error(),
                                 shown_text(entry.remote_path)));
    return false;
}

Result<void> apply_remote_notes(PullRun& run, std::span<const ManifestEntry> notes) {
    NoteFetcher fetcher(run.ctx, notes);
    while (true) {
        FetchedBatch batch = fetcher.next();
        auto& errors = run.result.errors;
        errors.insert(errors.end(), std::make_move_iterator(batch.errors.begin()),
                      std::make_move_iterator(batch.errors.end()));
        run.dangling.insert(run.dangling.end(), batch.dangling.begin(), batch.dangling.end());
        if (batch.notes_left) run.links.notes_left = true;
        // The notes fetched before a failure are not lost with it.
        TRY(apply_batch(run, batch.notes));
        if (batch.failure) return fail(std::move(*batch.failure));
        if (batch.last) return {};
    }
}

void write_conflict_pairs(PullRun& run,
                          std::span<const std::pair<ManifestEntry, ManifestEntry>> pairs) {
    for (const auto& [local, remote] : pairs) {
        if (!remote_path_usable(remote, run.result.errors)) {
            ++run.result.conflicts;
            continue;
        }
        auto fetched = run.ctx.backend.get_note(remote.remote_path);
        // A file that holds what is here is no other version, whatever its
        // entry says (a file the pull took in by its content).
        if (fetched && *fetched && hash_of_file(remote, **fetched) == local.content_hash) continue;
        ++run.result.conflicts;
        if (!fetched) {
            run.result.errors.push_back(
                fmt::format("拉远端冲突文件失败: {}", fetched.error().display()));
            continue;
        }
        if (!*fetched) continue;
        auto written = run.conflict_copies.write(remote.stable_id, **fetched);
        if (!written)
            run.result.errors.push_back(
                fmt::format("写冲突文件失败: {}", written.error().display()));
    }
    if (auto flushed = run.conflict_copies.flush(); !flushed) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 冲突文件落盘失败: {}", flushed.error().display());
    }
}

}  // namespace velmora::services::sync_v1::pull
