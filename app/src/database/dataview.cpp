/*
 * Runs fixed list queries over notes and tasks and returns both kinds in one row shape,
 * DataviewRow. Each query locks the connection, prepares and binds its statement, then passes it
 * to collect, which reads the rows through note_row or task_row. Select lists and readers are
 * paired by column position, so they must change together. The queries bind limit as they get it,
 * and SQLite takes a negative LIMIT as no limit, so a caller that wants bounds applies
 * effective_limit first.
 */
#include "database/dataview.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/folders.h"
#include "database/in_list.h"
#include "util/json_null.h"
#include "vl_core/text.h"

namespace velmora::database::dataview {

namespace {

using vl_core::sql::Statement;

// The column names are unqualified, which suits queries over notes alone. notes_by_tag joins other
// tables and spells out the same four conditions with the n. prefix, so a change here must be
// repeated there.
constexpr const char* kVisibleNotes =
    "is_deleted = 0 AND is_hidden = 0 AND is_scratch = 0 AND is_daily = 0";

// Expects id, title, updated_at in that order and leaves subtitle unset.
vl_core::sql::Result<DataviewRow> note_row(const Statement& stmt) {
    DataviewRow row;
    row.link_kind = "note";
    row.link_id = TRY(stmt.get<std::int64_t>(0));
    row.title = TRY(stmt.get<std::string>(1));
    row.updated_at = TRY(stmt.get<std::string>(2));
    return row;
}

// Columns id, title, due_date, the labelled column, updated_at.
template <class Label>
vl_core::sql::Result<DataviewRow> task_row(const Statement& stmt, Label label) {
    DataviewRow row;
    row.link_kind = "task";
    row.link_id = TRY(stmt.get<std::int64_t>(0));
    row.title = TRY(stmt.get<std::string>(1));
    auto due = TRY(stmt.get<std::optional<std::string>>(2));
    std::string subtitle(label(TRY(stmt.get<std::int64_t>(3))));
    // Priority 2 without a due date gives "不急"; with one, " · " and the stored date text follow
    // the label.
    if (due) subtitle += " · " + *due;
    row.subtitle = std::move(subtitle);
    row.updated_at = TRY(stmt.get<std::string>(4));
    return row;
}

// Runs a prepared statement to the end under the caller's lock; no partial
// list survives a failing row.
template <class Read>
vl_core::sql::Result<std::vector<DataviewRow>> collect(Statement& stmt, Read read) {
    std::vector<DataviewRow> rows;
    while (TRY(stmt.step())) rows.push_back(TRY(read(stmt)));
    return rows;
}

}  // namespace

nlohmann::ordered_json to_json(const DataviewRow& row) {
    nlohmann::ordered_json j;
    j["title"] = row.title;
    j["subtitle"] = util::or_null(row.subtitle);
    j["linkKind"] = row.link_kind;
    j["linkId"] = row.link_id;
    j["updatedAt"] = row.updated_at;
    j["extra"] = nullptr;
    return j;
}

// An absent limit gives kDefaultLimit; 0 or -5 becomes 1, and anything above kMaxLimit becomes
// kMaxLimit.
std::int64_t effective_limit(std::optional<std::int64_t> limit) {
    if (!limit) return kDefaultLimit;
    return std::clamp<std::int64_t>(*limit, 1, kMaxLimit);
}

// Any value other than 0 and 2, not just 1, reads as "一般".
std::string_view priority_label(std::int64_t priority) {
    if (priority == 0) return "紧急";
    if (priority == 2) return "不急";
    return "一般";
}

std::string_view status_label(std::int64_t status) {
    return status == 0 ? "进行中" : "已完成";
}

Result<std::vector<DataviewRow>> recent_notes(DbHandle& db, std::int64_t limit) {
    auto conn = TRY(lock_conn(db));
    // The id breaks ties between equal updated_at values, so the cut made by LIMIT is repeatable.
    Statement stmt =
        TRY(conn->prepare(fmt::format("SELECT id, title, updated_at FROM notes WHERE {} ORDER BY "
                                      "updated_at DESC, id DESC LIMIT ?1",
                                      kVisibleNotes)));
    TRY(stmt.bind_all(limit));
    return TRY(collect(stmt, note_row));
}

Result<std::vector<DataviewRow>> notes_by_tag(DbHandle& db, std::string_view tag,
                                              std::int64_t limit) {
    // Trimming comes before the check, so a tag of white space alone is refused before the lock is
    // taken.
    std::string_view name = vl_core::trim_white_space(tag);
    if (name.empty()) return fail(AppError::invalid_input("标签名不能为空"));
    auto conn = TRY(lock_conn(db));
    Statement stmt = TRY(conn->prepare(
        "SELECT n.id, n.title, n.updated_at FROM notes n "
        "JOIN note_tags nt ON n.id = nt.note_id JOIN tags t ON nt.tag_id = t.id "
        "WHERE n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 AND n.is_daily = 0 "
        "AND t.name = ?1 ORDER BY n.updated_at DESC, n.id DESC LIMIT ?2"));
    TRY(stmt.bind_all(name, limit));
    return TRY(collect(stmt, note_row));
}

Result<std::vector<DataviewRow>> notes_by_folder(DbHandle& db, std::int64_t folder_id,
                                                 std::int64_t limit) {
    auto conn = TRY(lock_conn(db));
    // The subtree is looked up on the connection already locked here, so the ids and the notes are
    // read under one lock.
    std::vector<std::int64_t> ids = TRY(folders::subtree_ids(*conn, folder_id));
    if (ids.empty()) return std::vector<DataviewRow>{};
    const std::string placeholders = in_list_markers(ids.size());
    Statement stmt = TRY(conn->prepare(
        fmt::format("SELECT id, title, updated_at FROM notes WHERE {} AND folder_id IN ({}) "
                    "ORDER BY updated_at DESC, id DESC LIMIT ?",
                    kVisibleNotes, placeholders)));
    // The ids take the first positions and the limit the one after: with three ids they bind to 1
    // to 3 and the limit to 4.
    int k = 0;
    for (std::int64_t id : ids) TRY(stmt.bind(++k, id));
    TRY(stmt.bind(++k, limit));
    return TRY(collect(stmt, note_row));
}

Result<std::vector<DataviewRow>> pending_tasks(DbHandle& db, std::int64_t limit) {
    auto conn = TRY(lock_conn(db));
    // (due_date IS NULL) is 0 for dated tasks and 1 for undated ones, so undated tasks come last
    // within their priority; without it SQLite would sort NULL first. Tasks with a parent are left
    // out.
    Statement stmt =
        TRY(conn->prepare("SELECT id, title, due_date, priority, updated_at FROM tasks "
                          "WHERE status = 0 AND parent_task_id IS NULL "
                          "ORDER BY priority ASC, (due_date IS NULL) ASC, due_date ASC LIMIT ?1"));
    TRY(stmt.bind_all(limit));
    return TRY(collect(stmt, [](const Statement& s) { return task_row(s, priority_label); }));
}

Result<std::vector<DataviewRow>> tasks_by_project(DbHandle& db, std::int64_t project_id,
                                                  std::int64_t limit) {
    auto conn = TRY(lock_conn(db));
    // Open tasks (status 0) come first. Column 3 is status here, not priority as in pending_tasks,
    // so the reader must be given status_label.
    Statement stmt = TRY(conn->prepare(
        "SELECT id, title, due_date, status, updated_at FROM tasks "
        "WHERE project_id = ?1 AND parent_task_id IS NULL "
        "ORDER BY status ASC, (due_date IS NULL) ASC, due_date ASC, updated_at DESC, id DESC "
        "LIMIT ?2"));
    TRY(stmt.bind_all(project_id, limit));
    return TRY(collect(stmt, [](const Statement& s) { return task_row(s, status_label); }));
}

}  // namespace velmora::database::dataview
