// The links of a pull's notes once every note is in. A note's links are
// resolved as the note is written, against the notes there are at that
// moment; a note that the pull writes later can be the one a link names,
// or take a title over from the note a link found. Here those links are
// resolved again, against the notes as the pull leaves them: a link whose
// title found no note gets its row when the title finds one now, and a note
// whose link found a note that has since lost that title has its links
// derived anew. The other notes' links stand as they were written.
//
// What the pass needs lives in memory for one pull only. When an earlier
// pull of the backend did not get to its pass, or ended without some of its
// notes, the mark it left (database::sync_v1::LinksOwed) has the links of
// every note synced with the backend derived anew instead, whichever step
// that pull stopped at.
#include <unordered_set>

#include "database/links.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/pull_run.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync_v1::pull {

using database::Connection;
using database::sync_v1::LinksOwed;

namespace {

// The notes written by the pull with a link row to a note that lost its title.
Result<std::unordered_set<std::int64_t>> notes_to_derive_again(
    Connection& conn, const database::links::TitleIndex& titles, const PullLinks& links) {
    std::unordered_set<std::int64_t> again;
    if (titles.displaced().empty()) return again;
    const std::unordered_set<std::int64_t> written(links.written.begin(), links.written.end());
    for (const std::int64_t displaced : titles.displaced()) {
        TRY(conn.for_each_row(
            "SELECT source_id FROM note_links WHERE target_id = ?1",
            [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                const std::int64_t source = TRY(row.get<std::int64_t>(0));
                if (written.contains(source)) again.insert(source);
                return {};
            },
            displaced));
    }
    return again;
}

Result<void> relink(Connection& conn, HeldLookups& held, PullLinks& links) {
    held.check(conn);
    database::links::TitleIndex& titles = held.titles;
    const std::unordered_set<std::int64_t> again = TRY(notes_to_derive_again(conn, titles, links));
    const database::links::TitleLookup by_title = [&](const std::string& normalized) {
        return titles.find(conn, normalized);
    };
    for (const std::int64_t id : again) {
        // What the pull derived the links from: a whiteboard's scene text
        // (its search text), else the content. Encrypted notes have none.
        auto text = TRY(conn.query_optional<std::string>(
            "SELECT COALESCE(search_text, content) FROM notes WHERE id = ?1 AND is_encrypted = 0",
            id));
        if (text) TRY(database::links::update_links_from_content(conn, id, *text, by_title));
    }
    for (const auto& [title, sources] : links.unresolved) {
        const auto target = TRY(titles.find(conn, title));
        if (!target) continue;
        for (const std::int64_t source : sources) {
            if (source == *target || again.contains(source)) continue;
            // A note deleted meanwhile gets no row.
            TRY(conn.execute(
                "INSERT OR IGNORE INTO note_links (source_id, target_id) SELECT ?1, ?2 "
                "WHERE EXISTS (SELECT 1 FROM notes WHERE id = ?1)",
                source, *target));
        }
    }
    return {};
}

// How much one hold of the connection derives in the full pass: the lock
// is let go between such chunks, so other commands wait only briefly.
constexpr std::int64_t kDeriveNotes = 500;
constexpr std::size_t kDeriveBytes = 4U << 20;

// Derives anew the links of every note synced with the backend whose text
// holds a link (the text the pull derives them from, as relink reads it),
// against the notes as they are now, a chunk at a time; the last chunk's
// transaction records `after` as what stays owed. Killed midway, the mark
// the pass was called for is still there.
Result<void> derive_synced_links(database::DbHandle& db, std::int64_t backend_id,
                                 std::optional<LinksOwed> after) {
    database::links::TitleIndex titles;
    std::int64_t after_id = 0;
    while (true) {
        auto guard = TRY(database::lock_conn(db));
        Connection& conn = guard.conn();
        vl_core::sql::KeptStatements kept(conn);
        titles.check(conn);
        auto tx = TRY(vl_core::sql::Savepoint::begin_write(conn, "pull_links_again"));
        const database::links::TitleLookup by_title = [&](const std::string& normalized) {
            return titles.find(conn, normalized);
        };
        bool last = true;
        {
            auto notes = TRY(conn.prepare(
                "SELECT id, COALESCE(search_text, content) FROM notes WHERE id > ?1 AND "
                "is_encrypted = 0 AND instr(COALESCE(search_text, content), '[[') > 0 AND "
                "EXISTS (SELECT 1 FROM sync_remote_state s WHERE s.note_id = notes.id AND "
                "s.backend_id = ?2) ORDER BY id"));
            TRY(notes.bind_all(after_id, backend_id));
            std::int64_t count = 0;
            std::size_t bytes = 0;
            while (TRY(notes.step())) {
                if (count == kDeriveNotes || bytes >= kDeriveBytes) {
                    last = false;
                    break;
                }
                const std::int64_t id = TRY(notes.get<std::int64_t>(0));
                const std::string_view text = notes.column_bytes(1);
                TRY(database::links::update_links_from_content(conn, id, text, by_title));
                after_id = id;
                ++count;
                bytes += text.size();
            }
        }
        if (last) TRY(database::sync_v1::set_links_owed(conn, backend_id, after));
        TRY(tx.commit());
        titles.mark(conn);
        if (last) return {};
    }
}

}  // namespace

void link_pulled_notes(PullRun& run) {
    PullLinks& links = run.links;
    const bool wrote = !links.written.empty();
    // A pass an earlier pull owes covers this pull's notes too.
    const bool derive_all = links.owed_before == LinksOwed::Interrupted ||
                            (links.owed_before == LinksOwed::NotesLeft && wrote);
    const std::optional<LinksOwed> after =
        links.notes_left ? std::optional<LinksOwed>(LinksOwed::NotesLeft) : std::nullopt;
    const bool unchanged_mark = !links.marked && links.owed_before == after;
    if (!derive_all && unchanged_mark && links.unresolved.empty() &&
        run.held.titles.displaced().empty())
        return;
    auto done = [&]() -> Result<void> {
        if (derive_all) return derive_synced_links(run.ctx.db, run.ctx.backend_id, after);
        auto guard = TRY(database::lock_conn(run.ctx.db));
        Connection& conn = guard.conn();
        vl_core::sql::KeptStatements kept(conn);
        auto tx = TRY(vl_core::sql::Savepoint::begin_write(conn, "pull_links"));
        TRY(relink(conn, run.held, links));
        if (!unchanged_mark)
            TRY(database::sync_v1::set_links_owed(conn, run.ctx.backend_id, after));
        TRY(tx.commit());
        run.held.mark(conn);
        return {};
    }();
    if (!done) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 拉取后补全笔记链接失败: {}",
                           done.error().display());
    }
    links.unresolved.clear();
}

void finish_interrupted_link_passes(database::DbHandle& db) {
    auto backends = database::sync_v1::interrupted_link_passes(db);
    if (!backends) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 读取未完成的拉取链接补全失败: {}",
                           backends.error().display());
        return;
    }
    for (const std::int64_t backend_id : *backends) {
        // The killed pull may not have brought every note: the next pull
        // that brings notes derives the links again.
        if (auto done = derive_synced_links(db, backend_id, LinksOwed::NotesLeft); !done) {
            vl_core::log::warn(kLogTarget,
                               "[sync_v1] 补全 backend {} 上次中断的拉取的笔记链接失败: {}",
                               backend_id, done.error().display());
        } else {
            vl_core::log::info(kLogTarget, "[sync_v1] 已补全 backend {} 上次中断的拉取的笔记链接",
                               backend_id);
        }
    }
}

}  // namespace velmora::services::sync_v1::pull
