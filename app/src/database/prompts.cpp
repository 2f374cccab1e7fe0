/*
 * Reads and writes prompt_templates rows and turns a loaded row into ordered JSON. The queries
 * that load templates select kColumns and pass each row to template_from_row, so the SQL text and
 * the reader depend on one column order. Functions taking a DbHandle hold the connection guard
 * until they return; code that already has the locked connection uses the Connection overload of
 * get_prompt_template. A failed lock, statement or column read returns early through TRY.
 */
#include "database/prompts.h"

#include <fmt/format.h>

namespace velmora::database::prompts {

namespace {

using vl_core::sql::Statement;

// The position in this list is the index template_from_row reads, from id at 0 to updated_at at
// 11. A column added in the middle shifts every later index, so change both together.
constexpr std::string_view kColumns =
    "id, title, description, prompt, output_mode, icon, is_builtin, builtin_code, sort_order, "
    "enabled, created_at, updated_at";

// Icon and builtin_code are read as optionals because they may be NULL. The first column that
// cannot be read ends the conversion with its error, so no half-filled template is returned.
vl_core::sql::Result<PromptTemplate> template_from_row(const Statement& row) {
    PromptTemplate t;
    t.id = TRY(row.get<std::int64_t>(0));
    t.title = TRY(row.get<std::string>(1));
    t.description = TRY(row.get<std::string>(2));
    t.prompt = TRY(row.get<std::string>(3));
    t.output_mode = TRY(row.get<std::string>(4));
    t.icon = TRY(row.get<std::optional<std::string>>(5));
    t.is_builtin = TRY(row.get<std::int32_t>(6)) != 0;
    t.builtin_code = TRY(row.get<std::optional<std::string>>(7));
    t.sort_order = TRY(row.get<std::int32_t>(8));
    t.enabled = TRY(row.get<std::int32_t>(9)) != 0;
    t.created_at = TRY(row.get<std::string>(10));
    t.updated_at = TRY(row.get<std::string>(11));
    return t;
}

// Keeps the key in the object with a JSON null when there is no value, so readers find the same
// keys for every template.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json serialize_prompt_template_json(const PromptTemplate& t) {
    nlohmann::ordered_json j;
    j["id"] = t.id;
    j["title"] = t.title;
    j["description"] = t.description;
    j["prompt"] = t.prompt;
    j["outputMode"] = t.output_mode;
    j["icon"] = or_null(t.icon);
    j["isBuiltin"] = t.is_builtin;
    j["builtinCode"] = or_null(t.builtin_code);
    j["sortOrder"] = t.sort_order;
    j["enabled"] = t.enabled;
    j["createdAt"] = t.created_at;
    j["updatedAt"] = t.updated_at;
    return j;
}

Result<std::vector<PromptTemplate>> list_prompt_templates(DbHandle& db, bool only_enabled) {
    auto guard = TRY(lock_conn(db));
    std::vector<PromptTemplate> out;
    // One row that fails to convert ends the whole listing with an error; the rows gathered so far
    // are dropped.
    TRY(guard->for_each_row(
        fmt::format("SELECT {} FROM prompt_templates {} ORDER BY sort_order ASC, id ASC", kColumns,
                    only_enabled ? "WHERE enabled = 1" : ""),
        [&](Statement& row) -> vl_core::sql::Result<void> {
            out.push_back(TRY(template_from_row(row)));
            return {};
        }));
    return out;
}

// Takes no lock, so the caller must already hold the one guarding `conn`.
Result<PromptTemplate> get_prompt_template(Connection& conn, std::int64_t id) {
    auto stmt =
        TRY(conn.prepare(fmt::format("SELECT {} FROM prompt_templates WHERE id = ?1", kColumns)));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return fail(AppError::no_rows());
    return TRY(template_from_row(stmt));
}

Result<PromptTemplate> get_prompt_template(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    return get_prompt_template(*guard, id);
}

Result<std::optional<PromptTemplate>> find_builtin_template(DbHandle& db, std::string_view code) {
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(
        fmt::format("SELECT {} FROM prompt_templates WHERE builtin_code = ?1", kColumns)));
    TRY(stmt.bind(1, code));
    if (!TRY(stmt.step())) return std::optional<PromptTemplate>{};
    return std::optional<PromptTemplate>{TRY(template_from_row(stmt))};
}

Result<std::int64_t> insert_prompt_template(DbHandle& db, const PromptWrite& w) {
    auto guard = TRY(lock_conn(db));
    std::int64_t sort_order = 0;
    if (w.sort_order) {
        sort_order = *w.sort_order;
    } else {
        // The result is tested instead of passed through TRY: a failed lookup counts as 0 and the
        // insert still goes ahead. An empty table also gives 0, so its first template lands at 10;
        // with a highest position of 70 the next is 80.
        auto last = guard->query_value<std::int64_t>(
            "SELECT COALESCE(MAX(sort_order), 0) FROM prompt_templates");
        sort_order = (last ? *last : 0) + 10;
    }
    TRY(guard->execute(
        "INSERT INTO prompt_templates\n"
        "                (title, description, prompt, output_mode, icon, is_builtin, builtin_code, "
        "sort_order, enabled)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, 0, NULL, ?6, ?7)",
        w.title, w.description, w.prompt, w.output_mode, w.icon, sort_order,
        w.enabled.value_or(true)));
    // Read while the guard is still held, since another insert on this connection would replace
    // the value.
    return guard->last_insert_rowid();
}

Result<bool> update_prompt_template(DbHandle& db, std::int64_t id, const PromptWrite& w) {
    auto guard = TRY(lock_conn(db));
    std::optional<std::int64_t> sort_order;
    if (w.sort_order) sort_order = *w.sort_order;
    // An absent position or switch is bound as NULL, and COALESCE then picks the column's present
    // value. Icon has no such fallback, so an absent icon clears the stored one.
    auto changed = TRY(guard->execute(
        "UPDATE prompt_templates\n"
        "             SET title = ?1, description = ?2, prompt = ?3, output_mode = ?4,\n"
        "                 icon = ?5, sort_order = COALESCE(?6, sort_order),\n"
        "                 enabled = COALESCE(?7, enabled),\n"
        "                 updated_at = datetime('now','localtime')\n"
        "             WHERE id = ?8",
        w.title, w.description, w.prompt, w.output_mode, w.icon, sort_order, w.enabled, id));
    // SQLite counts matched rows even when the new values equal the old ones, so saving without
    // edits still returns true.
    return changed > 0;
}

Result<void> delete_prompt_template(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute("DELETE FROM prompt_templates WHERE id = ?1", id));
    return {};
}

Result<void> set_prompt_template_enabled(DbHandle& db, std::int64_t id, bool enabled) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "UPDATE prompt_templates SET enabled = ?1, updated_at = datetime('now','localtime')\n"
        "             WHERE id = ?2",
        enabled, id));
    return {};
}

}  // namespace velmora::database::prompts
