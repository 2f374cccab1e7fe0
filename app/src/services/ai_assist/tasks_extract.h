// Task suggestions read from the model: the record that task extraction
// returns and that the day and goal plans list, the recognised task with its
// sub-tasks, and the two commands that ask the default model for them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "util/strict_json.h"

namespace velmora::services::ai {

// A task the model proposes. Values are kept as the model wrote them.
struct TaskSuggestion {
    std::string title;
    std::optional<std::int32_t> priority;
    std::optional<bool> important;
    std::optional<std::string> due_date;
    std::optional<std::int32_t> remind_before;
    std::optional<std::string> reason;
};

// Keys title, priority, important, dueDate, remindBefore, reason; a missing
// value is null.
nlohmann::ordered_json to_json(const TaskSuggestion& task);

// The strict reader: title required; remindBeforeMinutes is a second
// spelling of remindBefore (both at once fail); a known key twice, a quoted
// number, a fraction or a non-boolean important fail; other keys skipped.
util::strict_json::Result<TaskSuggestion> read_task_suggestion(util::strict_json::Reader& reader);

struct AiRecognizedSubtask {
    std::string title;
    std::optional<std::string> due_date;
};

struct AiRecognizedTask {
    std::string title;
    std::optional<std::string> due_date;
    std::optional<std::string> start_date;
    std::optional<std::int32_t> remind_before;
    std::optional<std::int32_t> priority;
    std::optional<bool> important;
    std::optional<std::string> location;
    std::vector<AiRecognizedSubtask> subtasks;
};

// Keys title, dueDate, startDate, remindBefore, priority, important,
// location, subtasks (each: title, dueDate).
nlohmann::ordered_json to_json(const AiRecognizedTask& task);

// title required in the task and every sub-task; subtasks absent reads as
// empty, null fails; remindBeforeMinutes is an unknown key here.
util::strict_json::Result<AiRecognizedTask> read_recognized_task(util::strict_json::Reader& reader);

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

// The sentence turned into one suggestion (output budget 600). Blank text
// fails with InvalidInput "文本为空" before the model is looked up.
Result<ai::TaskSuggestion> extract_task_from_text(database::DbHandle& db, std::string_view text);

// The pasted text (its first 4000 characters) turned into one task with
// sub-tasks (output budget 1200); blank text as above.
Result<ai::AiRecognizedTask> recognize_task(database::DbHandle& db, std::string_view text);

}  // namespace velmora::services::ai_assist
