// The task category commands: the list, and creating, changing and deleting
// categories with the name rule (trimmed, 1 to 30 characters) and the check
// that keeps the tree free of cycles. The inputs arrive with snake_case keys,
// as a JSON object or as an array of their fields in order.
#include "database/task_categories.h"

#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "state/app_state.h"
#include "vl_core/text.h"

namespace velmora::commands {

namespace {

namespace db_categories = database::task_categories;
using namespace records;

constexpr std::size_t kMaxCategoryNameChars = 30;

// The trimmed name, or why it is refused. Counted in Unicode scalar values.
Result<std::string> normalize_category_name(std::string_view given) {
    std::string_view name = vl_core::trim_white_space(given);
    if (name.empty()) return fail(AppError::invalid_input("分类名称不能为空"));
    std::size_t chars = 0;
    for (char byte : name) {
        // JSON text is valid UTF-8: every byte but a continuation byte starts a character.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80 && ++chars > kMaxCategoryNameChars)
            return fail(AppError::invalid_input("分类名称不能超过 30 字"));
    }
    return std::string(name);
}

Decoded<db_categories::NewTaskCategory> create_input_from_json(const RawJson& value) {
    RecordReader record(value, "CreateTaskCategoryInput",
                        {"name", "color", "icon", "sort_order", "parent_id"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_categories::NewTaskCategory input;
    input.name = TRY(required_field<std::string>(record, 0, decode_string));
    input.color = TRY(optional_field(record, 1, decode_string));
    input.icon = TRY(optional_field(record, 2, decode_string));
    input.sort_order = TRY(optional_field(record, 3, decode_i32)).value_or(0);
    input.parent_id = TRY(optional_field(record, 4, decode_i64));
    return input;
}

Decoded<db_categories::TaskCategoryChanges> update_input_from_json(const RawJson& value) {
    RecordReader record(
        value, "UpdateTaskCategoryInput",
        {"name", "color", "icon", "clear_icon", "sort_order", "parent_id", "clear_parent"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_categories::TaskCategoryChanges input;
    input.name = TRY(optional_field(record, 0, decode_string));
    input.color = TRY(optional_field(record, 1, decode_string));
    input.icon = TRY(optional_field(record, 2, decode_string));
    input.clear_icon = TRY(optional_field(record, 3, decode_bool)).value_or(false);
    input.sort_order = TRY(optional_field(record, 4, decode_i32));
    input.parent_id = TRY(optional_field(record, 5, decode_i64));
    input.clear_parent = TRY(optional_field(record, 6, decode_bool)).value_or(false);
    return input;
}

// The parent check over the list as it stands now, read under its own hold
// of the lock.
Result<void> check_parent(database::DbHandle& db, std::optional<std::int64_t> own_id,
                          std::int64_t parent_id) {
    auto categories = TRY(db_categories::list_task_categories(db));
    return database::tasks::category_parent_check(categories, own_id, parent_id);
}

CommandResult list_task_categories(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (const auto& category : TRY(db_categories::list_task_categories(*st->db)))
        out.push_back(db_categories::to_json(category));
    return out;
}

CommandResult create_task_category(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(read_record_arg(inv, "input", create_input_from_json));
    input.name = TRY(normalize_category_name(input.name));
    if (input.parent_id) TRY(check_parent(*st->db, std::nullopt, *input.parent_id));
    return Json(TRY(db_categories::insert_task_category(*st->db, input)));
}

CommandResult update_task_category(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto changes = TRY(read_record_arg(inv, "input", update_input_from_json));
    if (changes.name) changes.name = TRY(normalize_category_name(*changes.name));
    if (!changes.clear_parent && changes.parent_id)
        TRY(check_parent(*st->db, id, *changes.parent_id));
    return Json(TRY(db_categories::update_task_category(*st->db, id, changes)));
}

CommandResult delete_task_category(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return Json(TRY(db_categories::delete_task_category(*st->db, id)));
}

}  // namespace

void register_task_category_commands(std::vector<CommandEntry>& table) {
    table.push_back({"create_task_category", Mode::Sync, create_task_category});
    table.push_back({"update_task_category", Mode::Sync, update_task_category});
    table.push_back({"delete_task_category", Mode::Sync, delete_task_category});
    table.push_back({"list_task_categories", Mode::Async, list_task_categories});
}

}  // namespace velmora::commands
