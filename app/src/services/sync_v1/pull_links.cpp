// The links of a pull's notes once every note is in. A note's links are
// resolved as the note is written, against the notes there are at that
// moment; a note that the pull writes later can be the one a link names,
// or take a title over from the note a link found. Here those links are
// resolved again, against the notes as the pull leaves them: a link whose
// title found no note gets its row when the title finds one now, and a note
// whose link found a note that has since lost that title has its links
// derived anew. The other notes' links stand as they were written.
#include <unordered_set>

#include "database/links.h"
#include "services/sync_v1/pull_run.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync_v1::pull {

using database::Connection;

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

}  // namespace

void link_pulled_notes(PullRun& run) {
    PullLinks& links = run.links;
    if (links.unresolved.empty() && run.held.titles.displaced().empty()) return;
    auto done = [&]() -> Result<void> {
        auto guard = TRY(database::lock_conn(run.ctx.db));
        Connection& conn = guard.conn();
        vl_core::sql::KeptStatements kept(conn);
        auto tx = TRY(vl_core::sql::Savepoint::begin_write(conn, "pull_links"));
        TRY(relink(conn, run.held, links));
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

}  // namespace velmora::services::sync_v1::pull
