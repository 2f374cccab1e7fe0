/*
 * Stores task categories as a tree through parent_id and turns their rows into TaskCategory values
 * and JSON. The parent check runs on a list such as list_task_categories returns, not on the
 * database. Insert and update do not call it, so a caller that sets a parent has to run it first,
 * on a current list. Both pass their write errors through category_name_taken_error, and a delete
 * moves the children up one level before the row goes.
 */
#include "database/task_categories.h"

#include <fmt/format.h>

#include <unordered_map>

#include "database/column_updates.h"
#include "database/text_health.h"
#include "util/json_null.h"
#include "vl_core/hash.h"
#include "vl_core/text.h"

namespace velmora::database::task_categories {

namespace {

using vl_core::sql::Statement;

// Reads by position, so the indexes 0 to 7 must follow the SELECT in list_task_categories. Icon,
// stable_uuid and parent_id are read as optional values, so NULL in them is no error.
vl_core::sql::Result<TaskCategory> category_from_row(const Statement& row) {
    TaskCategory c;
    c.id = TRY(row.get<std::int64_t>(0));
    c.name = TRY(text_health::get_text_lossy(row, 1, "task_categories.name"));
    c.color = TRY(text_health::get_text_lossy(row, 2, "task_categories.color"));
    c.icon = TRY(text_health::get_opt_text_lossy(row, 3, "task_categories.icon"));
    c.sort_order = TRY(row.get<std::int32_t>(4));
    c.created_at = TRY(text_health::get_text_lossy(row, 5, "task_categories.created_at"));
    c.stable_uuid = TRY(text_health::get_opt_text_lossy(row, 6, "task_categories.stable_uuid"));
    c.parent_id = TRY(row.get<std::optional<std::int64_t>>(7));
    return c;
}

}  // namespace

// Trimming only decides whether the colour is blank; a colour that is not blank is returned as
// given, with any spaces around it.
std::string new_row_color(const std::optional<std::string>& given) {
    if (!given || vl_core::trim_white_space(*given).empty()) return std::string(kDefaultColor);
    return *given;
}

nlohmann::ordered_json to_json(const TaskCategory& c) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["name"] = c.name;
    j["color"] = c.color;
    j["icon"] = util::or_null(c.icon);
    j["sort_order"] = c.sort_order;
    j["created_at"] = c.created_at;
    // This key is left out when the category has no uuid, unlike icon and parent_id, whose keys
    // are written in either case.
    if (c.stable_uuid) j["stable_uuid"] = *c.stable_uuid;
    j["parent_id"] = util::or_null(c.parent_id);
    return j;
}

Result<std::vector<TaskCategory>> list_task_categories(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::vector<TaskCategory> out;
    TRY(guard->for_each_row(
        "SELECT id, name, color, icon, sort_order, created_at, stable_uuid, parent_id "
        "FROM task_categories ORDER BY sort_order ASC, id ASC",
        [&](Statement& row) -> vl_core::sql::Result<void> {
            out.push_back(TRY(category_from_row(row)));
            return {};
        }));
    return out;
}

Result<std::int64_t> insert_task_category(DbHandle& db, const NewTaskCategory& category) {
    auto guard = TRY(lock_conn(db));
    // Each new row gets a fresh uuid, which find_category_id_by_uuid can look up later. created_at
    // is not in the column list, so the table has to supply it.
    auto inserted = guard->execute(
        "INSERT INTO task_categories (name, color, icon, sort_order, stable_uuid, parent_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        category.name, new_row_color(category.color), category.icon,
        static_cast<std::int64_t>(category.sort_order), vl_core::new_uuid_v4(), category.parent_id);
    if (!inserted) return fail(tasks::category_name_taken_error(inserted.error(), category.name));
    // Read under the same guard as the insert, so no other insert on this connection can change
    // the value first.
    return guard->last_insert_rowid();
}

Result<bool> update_task_category(DbHandle& db, std::int64_t id,
                                  const TaskCategoryChanges& changes) {
    auto guard = TRY(lock_conn(db));
    ColumnUpdates updates;
    if (changes.name) updates.set("name = ?", *changes.name);
    if (changes.color) updates.set("color = ?", *changes.color);
    // The clear flag wins over a value given with it: clear_icon together with an icon stores
    // NULL. The parent below follows the same rule.
    if (changes.clear_icon)
        updates.set_fixed("icon = NULL");
    else if (changes.icon)
        updates.set("icon = ?", *changes.icon);
    if (changes.sort_order) updates.set("sort_order = ?", std::int64_t{*changes.sort_order});
    if (changes.clear_parent)
        updates.set_fixed("parent_id = NULL");
    else if (changes.parent_id)
        updates.set("parent_id = ?", *changes.parent_id);
    // With nothing to change no statement runs. The caller sees the same false as for an id that
    // does not exist.
    if (updates.empty()) return false;
    auto changed = updates.run(guard.conn(), "task_categories", id);
    if (!changed)
        return fail(tasks::category_name_taken_error(changed.error(), changes.name.value_or("")));
    return *changed > 0;
}

Result<bool> delete_task_category(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "delete_task_category"));
    // A missing row or an unreadable parent both leave the children top-level.
    auto parent = conn.query_optional<std::optional<std::int64_t>>(
        "SELECT parent_id FROM task_categories WHERE id = ?1", id);
    // Three layers are folded into one here: the result of the query, whether a row was found, and
    // whether its parent_id is NULL. Only a real parent id gets through.
    std::optional<std::int64_t> new_parent =
        parent && parent->has_value() ? **parent : std::optional<std::int64_t>{};
    // The children move to the deleted category's own parent: with 1 over 2 over 3, deleting 2
    // puts 3 under 1, and deleting 1 makes 2 top-level. The savepoint keeps this move and the
    // delete together.
    TRY(conn.execute("UPDATE task_categories SET parent_id = ?1 WHERE parent_id = ?2", new_parent,
                     id));
    auto deleted = TRY(conn.execute("DELETE FROM task_categories WHERE id = ?1", id));
    TRY(transaction.commit());
    return deleted > 0;
}

// No match is an empty optional, not an error.
Result<std::optional<std::int64_t>> find_category_id_by_uuid(DbHandle& db, std::string_view uuid) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->query_optional<std::int64_t>(
        "SELECT id FROM task_categories WHERE stable_uuid = ?1", uuid));
}

}  // namespace velmora::database::task_categories

namespace velmora::database::tasks {

Result<void> category_parent_check(std::span<const task_categories::TaskCategory> categories,
                                   std::optional<std::int64_t> own_id, std::int64_t parent_id) {
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> parent_of;
    parent_of.reserve(categories.size());
    for (const auto& c : categories) parent_of.emplace(c.id, c.parent_id);
    if (!parent_of.contains(parent_id)) return fail(AppError::invalid_input("父分类不存在"));
    // A category without an id yet cannot have descendants, so it is enough that the parent
    // exists.
    if (!own_id) return {};
    // Without a cycle every chain reaches its top within as many steps as
    // there are categories; a walk still going after that is circling in
    // rows that already hold a cycle, which the own id is not part of.
    std::optional<std::int64_t> current = parent_id;
    // Climbs from the proposed parent to the top and refuses if it meets the own id. With 1 over 2
    // over 3, moving 1 under 3 visits 3, 2, 1 and is refused; moving 3 under 1 visits only 1 and
    // passes.
    for (std::size_t step = 0; current && step <= categories.size(); ++step) {
        if (*current == *own_id)
            return fail(AppError::invalid_input("不能把分类移到它自己或它的子分类下"));
        auto it = parent_of.find(*current);
        // A parent id that is not in the list ends the climb as a top would.
        if (it == parent_of.end()) break;
        current = it->second;
    }
    return {};
}

AppError category_name_taken_error(const vl_core::sql::Error& error, std::string_view name) {
    // The kind is tested first, so the SQLite code is read only from errors that came from SQLite.
    // Failures other than a constraint, such as a busy database, stay database errors.
    if (error.kind_ == vl_core::sql::Error::Kind::Sqlite &&
        error.primary_code() == SQLITE_CONSTRAINT)
        return AppError::invalid_input(fmt::format("分类名称「{}」已存在", name));
    return AppError::database(error);
}

}  // namespace velmora::database::tasks
