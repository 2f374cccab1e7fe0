// The one-shot assistant commands: a task from a sentence or a pasted
// notice, today's plan, a plan toward a goal or from a spreadsheet, and a
// note draft. Each asks the default model once and stores nothing.
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "services/ai_assist/draft.h"
#include "services/ai_assist/plan_goal.h"
#include "services/ai_assist/plan_today.h"
#include "services/ai_assist/tasks_extract.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace assist = services::ai_assist;
namespace ai = services::ai;
using records::Decoded;
using records::RawJson;
using records::RecordReader;

// A 32-bit whole number that may be absent but not null.
Decoded<std::optional<std::int32_t>> optional_i32_not_null(const RecordReader& record,
                                                           std::size_t i) {
    // There is no is_null test here, so a JSON null goes on to decode_i32 instead of counting as
    // absent. Only a missing field gives an empty optional; 14 gives an optional holding 14.
    const RawJson* v = record.field(i);
    if (v == nullptr) return std::nullopt;
    return TRY(records::decode_i32(*v));
}

// Neither field is required, so an object with no keys still yields a usable request: no goal, and
// the flag at its fallback.
Decoded<ai::PlanTodayRequest> plan_today_request(const RawJson& value) {
    RecordReader record(value, "PlanTodayRequest", {"goal", "includeYesterdayUnfinished"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    ai::PlanTodayRequest request;
    request.goal = TRY(records::optional_field(record, 0, records::decode_string));
    // value_or fills in only for an empty optional, so leaving the flag out means true while an
    // explicit false stays false.
    request.include_yesterday_unfinished =
        TRY(records::optional_field(record, 1, records::decode_bool)).value_or(true);
    return request;
}

// Only goal must be there. The keys are camelCase here, unlike the snake_case keys of the model
// form, and the indices below follow their order in this list.
Decoded<assist::PlanFromGoalRequest> plan_from_goal_request(const RawJson& value) {
    RecordReader record(value, "PlanFromGoalRequest",
                        {"goal", "horizonDays", "startDate", "profileHint"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    assist::PlanFromGoalRequest request;
    request.goal = TRY(records::required_field<std::string>(record, 0, records::decode_string));
    // Unlike the two text fields after it, horizonDays may not be sent as null to mean "not
    // given". The range of the number is not checked here, so 0 or a negative value is passed on.
    request.horizon_days = TRY(optional_i32_not_null(record, 1));
    request.start_date = TRY(records::optional_field(record, 2, records::decode_string));
    request.profile_hint = TRY(records::optional_field(record, 3, records::decode_string));
    return request;
}

// Same shape as the goal request, but the required text is the path and the goal becomes an
// optional extra. The path is only copied here; the file is not opened during decoding.
Decoded<assist::PlanFromExcelRequest> plan_from_excel_request(const RawJson& value) {
    RecordReader record(value, "PlanFromExcelRequest",
                        {"filePath", "horizonDays", "startDate", "extraGoal"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    assist::PlanFromExcelRequest request;
    request.file_path =
        TRY(records::required_field<std::string>(record, 0, records::decode_string));
    request.horizon_days = TRY(optional_i32_not_null(record, 1));
    request.start_date = TRY(records::optional_field(record, 2, records::decode_string));
    request.extra_goal = TRY(records::optional_field(record, 3, records::decode_string));
    return request;
}

// Matches the three names exactly, case included: "short" gives Short, while "Short" fails with a
// message that quotes it and lists the accepted names. A new length needs both a branch here and a
// mention in that message.
Decoded<assist::DraftLength> decode_draft_length(const RawJson& v) {
    if (!v.is_string()) return util::invalid_type(v, "enum DraftLength");
    // The string check above must come first, because get_ref throws when the JSON value is not a
    // string, whereas this decoder reports failures through its return value.
    const auto& text = v.get_ref<const std::string&>();
    if (text == "short") return assist::DraftLength::Short;
    if (text == "medium") return assist::DraftLength::Medium;
    if (text == "long") return assist::DraftLength::Long;
    return std::unexpected("unknown variant `" + text +
                           "`, expected one of `short`, `medium`, `long`");
}

Decoded<assist::DraftNoteRequest> draft_note_request(const RawJson& value) {
    RecordReader record(value, "DraftNoteRequest", {"topic", "reference", "targetLength"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    assist::DraftNoteRequest request;
    request.topic = TRY(records::required_field<std::string>(record, 0, records::decode_string));
    request.reference = TRY(records::optional_field(record, 1, records::decode_string));
    // target_length is assigned only when the field is present, so otherwise the request keeps the
    // value it was constructed with. A null counts as present and fails as an invalid type, unlike
    // reference, where null means absent.
    if (const RawJson* length = record.field(2))
        request.target_length = TRY(decode_draft_length(*length));
    return request;
}

CommandResult ai_extract_task_from_text(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto text = TRY(arg_text(inv, "text"));
    // The inner TRY leaves with the service's error before to_json runs, so only a finished result
    // is serialised.
    return ai::to_json(TRY(assist::extract_task_from_text(*st->db, text)));
}

// Takes the same single text argument as ai_extract_task_from_text and differs only in the service
// function it calls.
CommandResult ai_recognize_task(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto text = TRY(arg_text(inv, "text"));
    return ai::to_json(TRY(assist::recognize_task(*st->db, text)));
}

CommandResult ai_plan_today(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The decoder is handed over as a function, and a malformed request ends the command here,
    // before the service is called.
    auto request = TRY(records::read_record_arg(inv, "request", &plan_today_request));
    return ai::to_json(TRY(assist::plan_today(*st->db, request)));
}

CommandResult ai_plan_from_goal(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto request = TRY(records::read_record_arg(inv, "request", &plan_from_goal_request));
    return ai::to_json(TRY(assist::plan_from_goal(*st->db, request)));
}

CommandResult ai_plan_from_excel(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The spreadsheet path travels inside the request, so any trouble with the file itself
    // surfaces from plan_from_excel, not from this step.
    auto request = TRY(records::read_record_arg(inv, "request", &plan_from_excel_request));
    return ai::to_json(TRY(assist::plan_from_excel(*st->db, request)));
}

CommandResult ai_draft_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto request = TRY(records::read_record_arg(inv, "request", &draft_note_request));
    return ai::to_json(TRY(assist::draft_note(*st->db, request)));
}

}  // namespace

// Each entry pairs the command name with its handler. All of these are Async, as each handler asks
// the model before it answers.
void register_ai_assist_commands(std::vector<CommandEntry>& table) {
    table.push_back({"ai_extract_task_from_text", Mode::Async, ai_extract_task_from_text});
    table.push_back({"ai_recognize_task", Mode::Async, ai_recognize_task});
    table.push_back({"ai_plan_today", Mode::Async, ai_plan_today});
    table.push_back({"ai_plan_from_goal", Mode::Async, ai_plan_from_goal});
    table.push_back({"ai_plan_from_excel", Mode::Async, ai_plan_from_excel});
    table.push_back({"ai_draft_note", Mode::Async, ai_draft_note});
}

}  // namespace velmora::commands
