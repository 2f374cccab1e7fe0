// The project commands: the list (archived projects on request) and one
// project with their task counts, and creating, changing and softly deleting
// projects. The inputs arrive with camelCase keys, as a JSON object or as an
// array of their fields in order.
#include "database/projects.h"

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

namespace db_projects = database::projects;
using namespace records;

// Trims white space at both ends and returns an owned copy, since the trimmed view still points
// into the caller's text. "  Garden " comes back as "Garden", while "" and "   " both trim to
// nothing and are refused.
Result<std::string> normalize_project_name(std::string_view given) {
    std::string_view name = vl_core::trim_white_space(given);
    if (name.empty()) return fail(AppError::invalid_input("项目名称不能为空"));
    return std::string(name);
}

// Fields are read by their position in the name list, not by key, so the list and the index
// numbers must change together: index 3 is startDate because it is the fourth name. Only name is
// required. A name of blanks still passes here and is caught later by normalize_project_name.
Decoded<db_projects::NewProject> create_input_from_json(const RawJson& value) {
    RecordReader record(value, "CreateProjectInput",
                        {"name", "description", "color", "startDate", "endDate"});
    // The shape is checked before the first field is read, so a malformed record is reported as
    // such and not as a missing field.
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_projects::NewProject input;
    input.name = TRY(required_field<std::string>(record, 0, decode_string));
    input.description = TRY(optional_field(record, 1, decode_string));
    input.color = TRY(optional_field(record, 2, decode_string));
    input.start_date = TRY(optional_field(record, 3, decode_string));
    input.end_date = TRY(optional_field(record, 4, decode_string));
    return input;
}

// No field is required here, so a record may carry a single change. The clear flags exist because
// an empty optional already stands for a value that was not given. A value and its clear flag may
// arrive together; both are passed on as they came.
Decoded<db_projects::ProjectChanges> update_input_from_json(const RawJson& value) {
    RecordReader record(value, "UpdateProjectInput",
                        {"name", "description", "clearDescription", "color", "startDate",
                         "clearStartDate", "endDate", "clearEndDate", "archived", "sortOrder"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_projects::ProjectChanges input;
    input.name = TRY(optional_field(record, 0, decode_string));
    input.description = TRY(optional_field(record, 1, decode_string));
    input.clear_description = TRY(optional_field(record, 2, decode_bool)).value_or(false);
    input.color = TRY(optional_field(record, 3, decode_string));
    input.start_date = TRY(optional_field(record, 4, decode_string));
    input.clear_start_date = TRY(optional_field(record, 5, decode_bool)).value_or(false);
    input.end_date = TRY(optional_field(record, 6, decode_string));
    input.clear_end_date = TRY(optional_field(record, 7, decode_bool)).value_or(false);
    // Kept optional, unlike the clear flags above: a missing archived must stay distinct from
    // false, which is a change of its own.
    input.archived = TRY(optional_field(record, 8, decode_bool));
    input.sort_order = TRY(optional_field(record, 9, decode_i32));
    return input;
}

CommandResult list_projects(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    bool include_archived = TRY(opt_bool(inv, "includeArchived")).value_or(false);
    Json out = Json::array();
    for (const auto& project : TRY(db_projects::list_projects(*st->db, include_archived)))
        out.push_back(db_projects::to_json(project));
    return out;
}

CommandResult get_project(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto project = TRY(db_projects::get_project(*st->db, id));
    // An id without a project is answered with null; only a failed look-up is an error.
    return project ? Json(db_projects::to_json(*project)) : Json(nullptr);
}

CommandResult create_project(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(read_record_arg(inv, "input", create_input_from_json));
    // Runs before the insert, so a blank name fails with nothing written and the stored name is
    // the trimmed one.
    input.name = TRY(normalize_project_name(input.name));
    return Json(TRY(db_projects::create_project(*st->db, input)));
}

CommandResult update_project(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto changes = TRY(read_record_arg(inv, "input", update_input_from_json));
    // A missing name skips the check and stays missing. A name that was given but is blank fails
    // the whole update, so the other changes in the same input are not written either.
    if (changes.name) changes.name = TRY(normalize_project_name(*changes.name));
    TRY(db_projects::update_project(*st->db, id, changes));
    return Json(nullptr);
}

CommandResult delete_project(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(db_projects::delete_project(*st->db, id));
    return Json(nullptr);
}

}  // namespace

// The three writing commands are Sync and the two reading ones Async.
void register_project_commands(std::vector<CommandEntry>& table) {
    table.push_back({"create_project", Mode::Sync, create_project});
    table.push_back({"update_project", Mode::Sync, update_project});
    table.push_back({"delete_project", Mode::Sync, delete_project});
    table.push_back({"list_projects", Mode::Async, list_projects});
    table.push_back({"get_project", Mode::Async, get_project});
}

}  // namespace velmora::commands
