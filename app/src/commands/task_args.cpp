/*
 * Turns the JSON of a task link, a new task or a task change into the matching database input
 * struct, or into an error text. Each reader gives RecordReader the ordered field names, lets it
 * check the shape, and then picks the fields by their position in that list, stopping at the first
 * failure. The link reader is also used for the list nested in a new task. Nothing is written
 * here; the structs are only filled and returned.
 */
#include "commands/task_args.h"

#include "commands/record_reader.h"

namespace velmora::commands::tasks {

using namespace records;
namespace db_tasks = database::tasks;

namespace {

// Gives the list decoder the one-argument form that optional_field expects. It calls
// task_link_input_from_json ahead of its definition, relying on the declaration in the header.
Decoded<std::vector<db_tasks::TaskLinkInput>> decode_links(const RawJson& v) {
    return decode_list(v, task_link_input_from_json);
}

}  // namespace

std::expected<db_tasks::TaskLinkInput, std::string> task_link_input_from_json(
    const nlohmann::json& value) {
    // Positions 0 to 2 below refer to this list, so its order and the numbers change together.
    RecordReader record(value, "TaskLinkInput", {"kind", "target", "label"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_tasks::TaskLinkInput link;
    // The kind is taken as free text; no set of allowed words is checked here, unlike the backend
    // kind in the sync commands.
    link.kind = TRY(required_field<std::string>(record, 0, decode_string));
    link.target = TRY(required_field<std::string>(record, 1, decode_string));
    link.label = TRY(optional_field(record, 2, decode_string));
    return link;
}

std::expected<db_tasks::CreateTaskInput, std::string> create_task_input_from_json(
    const nlohmann::json& value) {
    // Seventeen names, at positions 0 to 16. Inserting one in the middle shifts every later
    // position: a name put before `due_date` would make 4 mean the new field. Adding at the end
    // leaves the existing numbers valid. The compiler does not catch a wrong number, since
    // neighbours such as 13 and 14 share a decoder.
    RecordReader record(value, "CreateTaskInput",
                        {"title", "description", "priority", "important", "due_date",
                         "remind_before_minutes", "links", "repeat_kind", "repeat_interval",
                         "repeat_weekdays", "repeat_until", "repeat_count", "source_batch_id",
                         "category_id", "parent_task_id", "project_id", "start_date"});
    // Must come before the field reads, so that a record of the wrong shape is reported as such
    // and not as a missing title.
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_tasks::CreateTaskInput input;
    // The title is the one required field; a task can be created from it alone.
    input.title = TRY(required_field<std::string>(record, 0, decode_string));
    input.description = TRY(optional_field(record, 1, decode_string));
    input.priority = TRY(optional_field(record, 2, decode_i32));
    input.important = TRY(optional_field(record, 3, decode_bool));
    // Dates are taken as plain text. Their format is not examined in this function, and the same
    // goes for `repeat_until` and `start_date`.
    input.due_date = TRY(optional_field(record, 4, decode_string));
    input.remind_before_minutes = TRY(optional_field(record, 5, decode_i32));
    // The nested list goes through decode_links, so each link is read by the same rules as a link
    // read on its own.
    input.links = TRY(optional_field(record, 6, decode_links));
    input.repeat_kind = TRY(optional_field(record, 7, decode_string));
    input.repeat_interval = TRY(optional_field(record, 8, decode_i32));
    input.repeat_weekdays = TRY(optional_field(record, 9, decode_string));
    input.repeat_until = TRY(optional_field(record, 10, decode_string));
    input.repeat_count = TRY(optional_field(record, 11, decode_i32));
    input.source_batch_id = TRY(optional_field(record, 12, decode_string));
    // Row ids are read as 64-bit numbers, while the priority, minute and repeat numbers use 32
    // bits.
    input.category_id = TRY(optional_field(record, 13, decode_i64));
    input.parent_task_id = TRY(optional_field(record, 14, decode_i64));
    input.project_id = TRY(optional_field(record, 15, decode_i64));
    input.start_date = TRY(optional_field(record, 16, decode_string));
    return input;
}

std::expected<db_tasks::UpdateTaskInput, std::string> update_task_input_from_json(
    const nlohmann::json& value) {
    // Twenty-two names, at positions 0 to 21. The numbers are not those of the create list:
    // `repeat_kind` is 7 there and 8 here, because the clear flags take positions too. `links`,
    // `source_batch_id` and `parent_task_id` are not in this list, so this input has no way to
    // carry them.
    RecordReader record(value, "UpdateTaskInput",
                        {"title",
                         "description",
                         "priority",
                         "important",
                         "due_date",
                         "clear_due_date",
                         "remind_before_minutes",
                         "clear_remind_before_minutes",
                         "repeat_kind",
                         "repeat_interval",
                         "repeat_weekdays",
                         "clear_repeat_weekdays",
                         "repeat_until",
                         "clear_repeat_until",
                         "repeat_count",
                         "clear_repeat_count",
                         "category_id",
                         "clear_category_id",
                         "project_id",
                         "clear_project_id",
                         "start_date",
                         "clear_start_date"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_tasks::UpdateTaskInput input;
    // Nothing is required in an update, not even the title, so a change can name just the fields
    // it concerns.
    input.title = TRY(optional_field(record, 0, decode_string));
    input.description = TRY(optional_field(record, 1, decode_string));
    input.priority = TRY(optional_field(record, 2, decode_i32));
    input.important = TRY(optional_field(record, 3, decode_bool));
    input.due_date = TRY(optional_field(record, 4, decode_string));
    // The clear flag is a field of its own beside the value it belongs to. The two are decoded
    // independently, so a record holding both a `due_date` and a true `clear_due_date` is accepted
    // here and both reach the database input.
    input.clear_due_date = TRY(optional_field(record, 5, decode_bool));
    input.remind_before_minutes = TRY(optional_field(record, 6, decode_i32));
    input.clear_remind_before_minutes = TRY(optional_field(record, 7, decode_bool));
    // The repeat kind and interval have no clear flag, and neither do the title, description,
    // priority and important fields; the eight other values each have one right after them.
    input.repeat_kind = TRY(optional_field(record, 8, decode_string));
    input.repeat_interval = TRY(optional_field(record, 9, decode_i32));
    input.repeat_weekdays = TRY(optional_field(record, 10, decode_string));
    input.clear_repeat_weekdays = TRY(optional_field(record, 11, decode_bool));
    input.repeat_until = TRY(optional_field(record, 12, decode_string));
    input.clear_repeat_until = TRY(optional_field(record, 13, decode_bool));
    input.repeat_count = TRY(optional_field(record, 14, decode_i32));
    input.clear_repeat_count = TRY(optional_field(record, 15, decode_bool));
    input.category_id = TRY(optional_field(record, 16, decode_i64));
    input.clear_category_id = TRY(optional_field(record, 17, decode_bool));
    input.project_id = TRY(optional_field(record, 18, decode_i64));
    input.clear_project_id = TRY(optional_field(record, 19, decode_bool));
    // The last pair sits at 20 and 21, the end of the name list; a further field would start at
    // 22.
    input.start_date = TRY(optional_field(record, 20, decode_string));
    input.clear_start_date = TRY(optional_field(record, 21, decode_bool));
    return input;
}

}  // namespace velmora::commands::tasks
