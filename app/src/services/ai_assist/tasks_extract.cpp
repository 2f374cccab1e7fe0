/*
 * Converts task suggestions and recognised tasks to and from JSON and runs the two commands that
 * ask the default model for them. A command refuses blank text, looks up the model, writes the
 * current local time into the system prompt and gives the reply to the matching strict reader. A
 * reader fills a local record field by field through a callback and returns the error instead of
 * the record when reading fails, so no half-filled task gets out. The small keep helpers carry
 * each value or its error from the JSON reader into the record.
 */
#include "services/ai_assist/tasks_extract.h"

#include <array>

#include "database/ai_models.h"
#include "services/ai_assist/clock.h"
#include "services/ai_assist/json_completion.h"
#include "services/ai_assist/prompts.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace sj = util::strict_json;

namespace {

using Json = nlohmann::ordered_json;

// Gives an explicit null for a missing value, so the written object has the same keys for every
// task.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Stores the value only if reading worked; on an error the slot stays as it was and the error is
// passed up. A successful read without a value leaves the slot empty.
template <class T>
sj::Result<void> keep(std::optional<T>& slot, sj::Result<std::optional<T>> value) {
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
}

sj::Result<void> keep_text(std::optional<std::string>& slot, sj::Reader& reader) {
    return keep(slot, sj::read_optional(reader, sj::read_string));
}

sj::Result<void> keep_i32(std::optional<std::int32_t>& slot, sj::Reader& reader) {
    return keep(slot, sj::read_optional(reader, sj::read_i32));
}

sj::Result<void> keep_bool(std::optional<bool>& slot, sj::Reader& reader) {
    return keep(slot, sj::read_optional(reader, sj::read_bool));
}

// Reads without read_optional, so there is no "no value" outcome: the title is either a string or
// an error.
sj::Result<void> keep_title(std::string& slot, sj::Reader& reader) {
    auto title = sj::read_string(reader);
    if (!title) return std::unexpected(title.error());
    slot = std::move(*title);
    return {};
}

sj::Result<AiRecognizedSubtask> read_subtask(sj::Reader& reader) {
    // The callback receives a position in this array, so the order here and the numbers tested
    // below must change together. The flag marks a key that must be present.
    static constexpr std::array<sj::Field, 2> kFields{{{"title", true}, {"dueDate", false}}};
    AiRecognizedSubtask subtask;
    auto read = sj::read_record(reader, "struct AiRecognizedSubtask", kFields,
                                [&](std::size_t field) -> sj::Result<void> {
                                    if (field == 0) return keep_title(subtask.title, reader);
                                    return keep_text(subtask.due_date, reader);
                                });
    if (!read) return std::unexpected(read.error());
    return subtask;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the output. A value read under remindBeforeMinutes is written back as remindBefore.
Json to_json(const TaskSuggestion& task) {
    Json j = Json::object();
    j["title"] = task.title;
    j["priority"] = or_null(task.priority);
    j["important"] = or_null(task.important);
    j["dueDate"] = or_null(task.due_date);
    j["remindBefore"] = or_null(task.remind_before);
    j["reason"] = or_null(task.reason);
    return j;
}

sj::Result<TaskSuggestion> read_task_suggestion(sj::Reader& reader) {
    // Positions are the case labels below: remindBefore is 4, remindBeforeMinutes is 5, and
    // reason, at 6, is taken by default. A key added before the end shifts the later cases.
    static constexpr std::array<sj::Field, 7> kFields{{{"title", true},
                                                       {"priority", false},
                                                       {"important", false},
                                                       {"dueDate", false},
                                                       {"remindBefore", false},
                                                       {"remindBeforeMinutes", false},
                                                       {"reason", false}}};
    TaskSuggestion task;
    // The two spellings are separate entries in kFields, so a reply that uses each once repeats no
    // key. This flag catches that pair.
    bool remind_seen = false;
    auto read = sj::read_record(
        reader, "struct TaskSuggestion", kFields, [&](std::size_t field) -> sj::Result<void> {
            switch (field) {
                case 0:
                    return keep_title(task.title, reader);
                case 1:
                    return keep_i32(task.priority, reader);
                case 2:
                    return keep_bool(task.important, reader);
                case 3:
                    return keep_text(task.due_date, reader);
                case 4:
                case 5:
                    // The two spellings name one field.
                    if (remind_seen)
                        return std::unexpected(reader.error("duplicate field `remindBefore`"));
                    // Set before the value is read, so the first spelling counts as seen whatever
                    // value it held.
                    remind_seen = true;
                    return keep_i32(task.remind_before, reader);
                default:
                    return keep_text(task.reason, reader);
            }
        });
    if (!read) return std::unexpected(read.error());
    return task;
}

Json to_json(const AiRecognizedTask& task) {
    // Starts as an array so that a task without sub-tasks is written as [] and not as null.
    Json subtasks = Json::array();
    for (const auto& subtask : task.subtasks)
        subtasks.push_back(Json{{"title", subtask.title}, {"dueDate", or_null(subtask.due_date)}});
    Json j = Json::object();
    j["title"] = task.title;
    j["dueDate"] = or_null(task.due_date);
    j["startDate"] = or_null(task.start_date);
    j["remindBefore"] = or_null(task.remind_before);
    j["priority"] = or_null(task.priority);
    j["important"] = or_null(task.important);
    j["location"] = or_null(task.location);
    j["subtasks"] = std::move(subtasks);
    return j;
}

sj::Result<AiRecognizedTask> read_recognized_task(sj::Reader& reader) {
    // The order again fixes the case labels below, with subtasks, at 7, handled by default. It
    // differs from the order in TaskSuggestion: priority is 4 here and 1 there.
    static constexpr std::array<sj::Field, 8> kFields{{{"title", true},
                                                       {"dueDate", false},
                                                       {"startDate", false},
                                                       {"remindBefore", false},
                                                       {"priority", false},
                                                       {"important", false},
                                                       {"location", false},
                                                       {"subtasks", false}}};
    AiRecognizedTask task;
    auto read = sj::read_record(
        reader, "struct AiRecognizedTask", kFields, [&](std::size_t field) -> sj::Result<void> {
            switch (field) {
                case 0:
                    return keep_title(task.title, reader);
                case 1:
                    return keep_text(task.due_date, reader);
                case 2:
                    return keep_text(task.start_date, reader);
                case 3:
                    return keep_i32(task.remind_before, reader);
                case 4:
                    return keep_i32(task.priority, reader);
                case 5:
                    return keep_bool(task.important, reader);
                case 6:
                    return keep_text(task.location, reader);
                default:
                    // Sub-tasks are appended in the order of the reply. Each is read completely
                    // before it is added, and the first bad one fails the whole task.
                    return sj::read_sequence(reader, [&](sj::Reader& item) -> sj::Result<void> {
                        auto subtask = read_subtask(item);
                        if (!subtask) return std::unexpected(subtask.error());
                        task.subtasks.push_back(std::move(*subtask));
                        return {};
                    });
            }
        });
    if (!read) return std::unexpected(read.error());
    return task;
}

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

namespace {

// Counted in characters, not bytes, and applied by recognize_task only; extract_task_from_text
// sends its trimmed text uncut.
constexpr std::size_t kRecognizeChars = 4000;

}  // namespace

Result<ai::TaskSuggestion> extract_task_from_text(database::DbHandle& db, std::string_view text) {
    auto trimmed = vl_core::trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_input("文本为空"));
    auto model = TRY(database::ai::get_default_ai_model(db));
    // The clock is read once and both prompt values come from it, so the date and the date-time
    // cannot fall on different sides of midnight.
    auto now = local_date_time(assist_now());
    auto system = render_prompt("task_extract", "system",
                                {tasks::format_date_time(now), tasks::format_date(now.date)});
    auto reply = TRY(ai::run_json_completion(model, system, trimmed, 600));
    // The reader passed here decides which replies are accepted; it must be the one for the type
    // this function returns.
    return ai::parse_json_reply(reply, &ai::read_task_suggestion);
}

Result<ai::AiRecognizedTask> recognize_task(database::DbHandle& db, std::string_view text) {
    auto trimmed = vl_core::trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_input("文本为空"));
    // The cut follows the trim, so leading white space does not use up the 4000 characters.
    auto user = vl_core::utf8::first_chars(trimmed, kRecognizeChars);
    auto model = TRY(database::ai::get_default_ai_model(db));
    auto now = local_date_time(assist_now());
    // Three values for three placeholders, in the order date-time, weekday, date. All come from
    // the same now, so the weekday belongs to the date beside it.
    auto system = render_prompt(
        "task_recognize", "system",
        {tasks::format_date_time(now), english_weekday(now.date), tasks::format_date(now.date)});
    auto reply = TRY(ai::run_json_completion(model, system, user, 1200));
    return ai::parse_json_reply(reply, &ai::read_recognized_task);
}

}  // namespace velmora::services::ai_assist
