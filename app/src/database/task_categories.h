// Task category rows: the list of every category in its manual order, as the
// category commands and the sync manifest read it; the writes of the category
// commands; and the two rules shared with the sync pull: the tree check of a
// new parent and the message of a name that is already taken. Functions
// taking a DbHandle lock the connection themselves and must not be called
// while the caller holds it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::task_categories {

// The colour of a new category or project that was given none.
inline constexpr std::string_view kDefaultColor = "#1677ff";

// The colour stored for a new row: the given text exactly as sent, or the
// default when none was given or it is white space only.
std::string new_row_color(const std::optional<std::string>& given);

struct TaskCategory {
    std::int64_t id = 0;
    std::string name;
    std::string color;
    std::optional<std::string> icon;
    std::int32_t sort_order = 0;
    std::string created_at;  // local time "YYYY-MM-DD HH:MM:SS"
    std::optional<std::string> stable_uuid;
    std::optional<std::int64_t> parent_id;
};

// Fields in the UI's order; `stable_uuid` is left out when the row has none.
nlohmann::ordered_json to_json(const TaskCategory& category);

// Every category by sort_order, then id, under one hold of the lock. Text
// that is not valid UTF-8 (a row written by an older or foreign program)
// comes back with replacement characters and a warning, so one bad row
// cannot hide the whole list.
Result<std::vector<TaskCategory>> list_task_categories(DbHandle& db);

// A new category's values, the name already trimmed and checked.
struct NewTaskCategory {
    std::string name;
    std::optional<std::string> color;  // none or blank: the default colour
    std::optional<std::string> icon;
    std::int32_t sort_order = 0;
    std::optional<std::int64_t> parent_id;
};

// Inserts the row with a fresh random stable id and returns its row id. A
// taken name fails with the name-taken message.
Result<std::int64_t> insert_task_category(DbHandle& db, const NewTaskCategory& category);

// The columns one update changes; absent fields stay as they are, a clear
// flag wins over a value for the same column.
struct TaskCategoryChanges {
    std::optional<std::string> name;  // already trimmed and checked
    std::optional<std::string> color;
    std::optional<std::string> icon;
    bool clear_icon = false;
    std::optional<std::int32_t> sort_order;
    std::optional<std::int64_t> parent_id;
    bool clear_parent = false;
};

// True when a row changed; false for an id no category has, and for
// changes that name no column (then no statement runs).
Result<bool> update_task_category(DbHandle& db, std::int64_t id,
                                  const TaskCategoryChanges& changes);

// Deletes the category for good in one transaction: its direct children move
// up to its parent (top-level when it had none) and its tasks become
// uncategorised through the foreign key. True when a row was deleted.
Result<bool> delete_task_category(DbHandle& db, std::int64_t id);

// The id of the row whose stable_uuid is `uuid` (deleted rows found too);
// none when no row carries it.
Result<std::optional<std::int64_t>> find_category_id_by_uuid(DbHandle& db, std::string_view uuid);

}  // namespace velmora::database::task_categories

namespace velmora::database::tasks {

// Whether `parent_id` may become the parent of the category `own_id` (none
// for a category not yet created): the parent must be in `categories`, and
// an existing category must not be the parent itself or one of its
// ancestors. The walk up the tree visits at most as many categories as the
// list holds, so a cycle already in the stored rows ends it (with success)
// while a deep chain is still walked to its top.
Result<void> category_parent_check(std::span<const task_categories::TaskCategory> categories,
                                   std::optional<std::int64_t> own_id, std::int64_t parent_id);

// A constraint failure on a category write (in practice the unique name)
// becomes InvalidInput "分类名称「{name}」已存在"; any other SQLite failure
// stays a Database error.
AppError category_name_taken_error(const vl_core::sql::Error& error, std::string_view name);

}  // namespace velmora::database::tasks
