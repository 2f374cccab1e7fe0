/*
 * Answers paged list requests in two steps on one held connection: a statement picks and orders
 * the ids, then the notes behind them are read whole in that order. A filter's WHERE text is
 * spliced into the SQL while its values are bound from ?1 onwards, so parameters added here take
 * the numbers after them. For the main list, the counts per pinned value give the total and tell
 * the default order which group a page starts in. The tag and scratch lists sort by update time
 * alone, without putting pinned notes first.
 */
#include "database/note_lists.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::database::notes {

namespace {

using vl_core::sql::Statement;

// Numbers the parameters from 1 in the order of `values`, matching the ?1, ?2, ... of the clause;
// std::visit picks the bind for the integer or the text held. Callers bind their own later numbers
// themselves.
vl_core::sql::Result<void> bind_values(Statement& stmt, const std::vector<SqlValue>& values) {
    int index = 0;
    for (const auto& value : values) {
        ++index;
        TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, value));
    }
    return {};
}

vl_core::sql::Result<std::vector<std::int64_t>> collect_ids(Statement& stmt) {
    std::vector<std::int64_t> ids;
    while (TRY(stmt.step())) ids.push_back(TRY(stmt.get<std::int64_t>(0)));
    return ids;
}

// The whole rows of `ids`, in that order, on the held connection.
vl_core::sql::Result<std::vector<Note>> read_notes(Connection& conn,
                                                   const std::vector<std::int64_t>& ids) {
    std::vector<Note> notes;
    notes.reserve(ids.size());
    // One lookup per id keeps the order of the id statement, which a single WHERE id IN (...)
    // would not promise. A note that fails to read fails the whole list.
    for (std::int64_t id : ids) notes.push_back(TRY(get_note_on_conn(conn, id)));
    return notes;
}

}  // namespace

Paging effective_paging(std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size) {
    Paging paging;
    // Absent and 0 both take the first branch, so *page is read only when it holds a value. The
    // page is then at least 1, which offset() relies on: its unsigned page - 1 would wrap to
    // 4294967295 for 0. Page 3 of size 20 gives offset 40.
    paging.page = page.value_or(0) == 0 ? 1 : *page;
    if (page_size) paging.page_size = std::clamp<std::uint32_t>(*page_size, 1, kMaxPageSize);
    return paging;
}

NoteOrder note_order_from_sort_by(const std::optional<std::string>& sort_by) {
    if (!sort_by) return NoteOrder::Default;
    if (*sort_by == "custom") return NoteOrder::Custom;
    if (*sort_by == "created") return NoteOrder::Created;
    if (*sort_by == "title") return NoteOrder::Title;
    return NoteOrder::Default;
}

namespace {

// The keys after "is_pinned DESC": the order inside one pinned group.
std::string_view order_within_pin_group(NoteOrder order) {
    switch (order) {
        case NoteOrder::Custom:
            return "sort_order ASC, updated_at DESC";
        case NoteOrder::Created:
            return "created_at DESC, updated_at DESC";
        case NoteOrder::Title:
            return "title COLLATE NOCASE ASC, updated_at DESC";
        case NoteOrder::Default:
            break;
    }
    return "updated_at DESC";
}

// The rows of one value of is_pinned (NOT NULL in the schema) and how many match.
struct PinGroup {
    std::int64_t pinned = 0;
    std::int64_t count = 0;
};

// The matching rows counted per pinned value, highest value first, in one
// pass over idx_notes_list_flags, which holds every column the main list
// filters on. A file without that index is scanned: the scan beats the other
// indexes here because each of them leaves a table lookup per row.
vl_core::sql::Result<std::vector<PinGroup>> pin_groups(Connection& conn, const NoteFilter& filter) {
    auto sql = [&](std::string_view source) {
        return fmt::format(
            "SELECT is_pinned, COUNT(*) FROM notes {} {} GROUP BY is_pinned "
            "ORDER BY is_pinned DESC",
            source, filter.where);
    };
    // INDEXED BY is binding in SQLite: the prepare fails when the index is missing, and that
    // failure selects the second form. A mistake in the clause itself fails both, and the second
    // error is the one returned.
    auto prepared = conn.prepare(sql("INDEXED BY idx_notes_list_flags"));
    if (!prepared) prepared = conn.prepare(sql("NOT INDEXED"));
    auto stmt = TRY(std::move(prepared));
    TRY(bind_values(stmt, filter.values));
    std::vector<PinGroup> groups;
    while (TRY(stmt.step())) {
        groups.push_back({TRY(stmt.get<std::int64_t>(0)), TRY(stmt.get<std::int64_t>(1))});
    }
    return groups;
}

// The page's ids taken group after group, each group in its own order; with
// equality on is_pinned the default order is the order of idx_notes_pinned,
// so a page needs no sort and stops after its last row.
vl_core::sql::Result<std::vector<std::int64_t>> page_ids_by_pin_group(
    Connection& conn, const NoteFilter& filter, NoteOrder order, Paging paging,
    const std::vector<PinGroup>& groups) {
    std::vector<std::int64_t> ids;
    // With 5 pinned and 100 unpinned matches at size 20, page 1 takes the 5 pinned rows and then
    // 15 unpinned ones. Page 2 starts with skip 20, passes the pinned group, which leaves 15, and
    // reads unpinned rows 16 to 35.
    std::int64_t skip = paging.offset();
    std::int64_t wanted = paging.page_size;
    const int next = static_cast<int>(filter.values.size()) + 1;
    for (const auto& group : groups) {
        if (wanted == 0) break;
        if (skip >= group.count) {
            skip -= group.count;
            continue;
        }
        // The pin condition is appended with AND, so the clause must not be empty and an OR at its
        // top level must be in parentheses. With two filter values the pin flag is ?3, the limit
        // ?4 and the offset ?5.
        auto stmt = TRY(conn.prepare(fmt::format(
            "SELECT id FROM notes {} AND is_pinned = ?{} ORDER BY {} LIMIT ?{} OFFSET ?{}",
            filter.where, next, order_within_pin_group(order), next + 1, next + 2)));
        TRY(bind_values(stmt, filter.values));
        TRY(stmt.bind(next, group.pinned));
        TRY(stmt.bind(next + 1, wanted));
        TRY(stmt.bind(next + 2, skip));
        auto taken = TRY(collect_ids(stmt));
        ids.insert(ids.end(), taken.begin(), taken.end());
        wanted -= static_cast<std::int64_t>(taken.size());
        // The offset was used up inside this group; the following ones are read from their first
        // row.
        skip = 0;
    }
    return ids;
}

vl_core::sql::Result<std::vector<std::int64_t>> page_ids(Connection& conn, const NoteFilter& filter,
                                                         NoteOrder order, Paging paging) {
    const int next = static_cast<int>(filter.values.size()) + 1;
    auto stmt =
        TRY(conn.prepare(fmt::format("SELECT id FROM notes {} ORDER BY {} LIMIT ?{} OFFSET ?{}",
                                     filter.where, order_by_list(order), next, next + 1)));
    TRY(bind_values(stmt, filter.values));
    TRY(stmt.bind(next, static_cast<std::int64_t>(paging.page_size)));
    TRY(stmt.bind(next + 1, paging.offset()));
    return collect_ids(stmt);
}

}  // namespace

// Puts the pin flag before the same keys the group walk uses, so both ways of reading a page agree
// on the order.
std::string order_by_list(NoteOrder order) {
    return fmt::format("is_pinned DESC, {}", order_within_pin_group(order));
}

Result<PageResult<Note>> list_notes_page(DbHandle& db, const NoteFilter& filter, NoteOrder order,
                                         Paging paging) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    PageResult<Note> result;
    result.page = paging.page;
    result.page_size = paging.page_size;

    std::vector<std::int64_t> ids;
    if (!filter.by_folder) {
        auto groups = TRY(pin_groups(conn, filter));
        for (const auto& group : groups) result.total += group.count;
        ids = order == NoteOrder::Default
                  ? TRY(page_ids_by_pin_group(conn, filter, order, paging, groups))
                  : TRY(page_ids(conn, filter, order, paging));
    } else {
        // Leaves the choice of index to SQLite, unlike pin_groups, so that a folder index can be
        // used.
        auto count = TRY(conn.prepare(fmt::format("SELECT COUNT(*) FROM notes {}", filter.where)));
        TRY(bind_values(count, filter.values));
        if (TRY(count.step())) result.total = TRY(count.get<std::int64_t>(0));
        ids = TRY(page_ids(conn, filter, order, paging));
    }
    result.items = TRY(read_notes(conn, ids));
    return result;
}

Result<std::vector<std::int64_t>> list_note_ids(DbHandle& db, const NoteFilter& filter,
                                                NoteOrder order) {
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(
        fmt::format("SELECT id FROM notes {} ORDER BY {}", filter.where, order_by_list(order))));
    TRY(bind_values(stmt, filter.values));
    return TRY(collect_ids(stmt));
}

Result<PageResult<Note>> list_notes_by_tag(DbHandle& db, std::int64_t tag_id, Paging paging) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    PageResult<Note> result;
    // The conditions on notes stand in ON here and in WHERE below; for an inner join both select
    // the same rows. Change them together, or the total no longer fits the pages.
    result.total = TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM note_tags nt "
        "INNER JOIN notes n ON nt.note_id = n.id AND n.is_deleted = 0 AND n.is_hidden = 0 "
        "AND n.is_scratch = 0 "
        "WHERE nt.tag_id = ?1",
        tag_id));
    auto page = TRY(conn.prepare(
        "SELECT n.id FROM notes n INNER JOIN note_tags nt ON n.id = nt.note_id "
        "WHERE nt.tag_id = ?1 AND n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 "
        "ORDER BY n.updated_at DESC LIMIT ?2 OFFSET ?3"));
    TRY(page.bind_all(tag_id, static_cast<std::int64_t>(paging.page_size), paging.offset()));
    auto ids = TRY(collect_ids(page));
    result.items = TRY(read_notes(conn, ids));
    result.page = paging.page;
    result.page_size = paging.page_size;
    return result;
}

Result<PageResult<Note>> list_scratch_notes(DbHandle& db, Paging paging) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    PageResult<Note> result;
    // The count is a statement of its own, so a page past the end still reports the full total
    // with no items.
    result.total = TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM notes WHERE is_deleted = 0 AND is_scratch = 1"));
    // Served by idx_notes_scratch (is_scratch, updated_at DESC) over live notes.
    auto page =
        TRY(conn.prepare("SELECT id FROM notes WHERE is_deleted = 0 AND is_scratch = 1 "
                         "ORDER BY updated_at DESC LIMIT ?1 OFFSET ?2"));
    TRY(page.bind_all(static_cast<std::int64_t>(paging.page_size), paging.offset()));
    auto ids = TRY(collect_ids(page));
    result.items = TRY(read_notes(conn, ids));
    result.page = paging.page;
    result.page_size = paging.page_size;
    return result;
}

}  // namespace velmora::database::notes
