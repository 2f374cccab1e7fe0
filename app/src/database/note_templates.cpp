/*
 * Reads and writes the rows of note_templates, one SQL statement per call. Both readers select
 * kColumns and map each row through row_to_template, while to_json turns a record into an object
 * that keeps its keys in insertion order. The five database functions first take the connection
 * lock, and the guard lives until they return, so the statement and any row id read stay inside
 * one hold.
 */
#include "database/note_templates.h"

#include <fmt/format.h>

namespace velmora::database::note_templates {

namespace {

// The order is fixed by the indexes in row_to_template: id is 0 and created_at is 4. A column
// added in the middle shifts those after it.
constexpr std::string_view kColumns = "id, name, description, content, created_at";

vl_core::sql::Result<NoteTemplate> row_to_template(const vl_core::sql::Statement& row) {
    NoteTemplate t;
    t.id = TRY(row.get<std::int64_t>(0));
    t.name = TRY(row.get<std::string>(1));
    t.description = TRY(row.get<std::string>(2));
    t.content = TRY(row.get<std::string>(3));
    t.created_at = TRY(row.get<std::string>(4));
    return t;
}

}  // namespace

nlohmann::ordered_json to_json(const NoteTemplate& t) {
    nlohmann::ordered_json j;
    j["id"] = t.id;
    j["name"] = t.name;
    j["description"] = t.description;
    j["content"] = t.content;
    j["created_at"] = t.created_at;
    return j;
}

Result<std::vector<NoteTemplate>> list_templates(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::vector<NoteTemplate> out;
    TRY(guard->for_each_row(fmt::format("SELECT {} FROM note_templates ORDER BY id", kColumns),
                            [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                                out.push_back(TRY(row_to_template(row)));
                                return {};
                            }));
    return out;
}

Result<NoteTemplate> get_template(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto stmt =
        TRY(guard->prepare(fmt::format("SELECT {} FROM note_templates WHERE id = ?1", kColumns)));
    TRY(stmt.bind(1, id));
    // step gives false when no row matched, so no column is read without a current row.
    if (!TRY(stmt.step())) return fail(AppError::no_rows());
    return TRY(row_to_template(stmt));
}

Result<std::int64_t> insert_template(DbHandle& db, const NoteTemplateInput& input) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "INSERT INTO note_templates (name, description, content) VALUES (?1, ?2, ?3)", input.name,
        input.description, input.content));
    // This value belongs to the connection, not to the statement, so it must be read before the
    // guard lets another insert in.
    return guard->last_insert_rowid();
}

Result<bool> update_template(DbHandle& db, std::int64_t id, const NoteTemplateInput& input) {
    auto guard = TRY(lock_conn(db));
    auto changed =
        TRY(guard->execute("UPDATE note_templates SET name = ?1, description = ?2, content = ?3, "
                           "updated_at = datetime('now', 'localtime') WHERE id = ?4",
                           input.name, input.description, input.content, id));
    // SQLite counts matched rows, so saving identical text still gives true.
    return changed > 0;
}

Result<void> delete_template(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute("DELETE FROM note_templates WHERE id = ?1", id));
    return {};
}

}  // namespace velmora::database::note_templates
