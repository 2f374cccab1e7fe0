// Day planning: three to seven tasks for today, proposed by the default
// model from the day's goal, yesterday's and today's daily notes, the open
// tasks due today and the overdue ones.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "database/tasks.h"
#include "error.h"
#include "services/ai_assist/tasks_extract.h"
#include "util/strict_json.h"

namespace velmora::services::ai {

struct PlanTodayRequest {
    std::optional<std::string> goal;
    bool include_yesterday_unfinished = true;
};

struct PlanTodayResponse {
    std::vector<TaskSuggestion> tasks;
    std::optional<std::string> summary;
};

// Keys tasks, summary.
nlohmann::ordered_json to_json(const PlanTodayResponse& plan);

// tasks required (each a TaskSuggestion), summary absent or null.
util::strict_json::Result<PlanTodayResponse> read_plan_today_response(
    util::strict_json::Reader& reader);

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

// What the model is told about the day.
struct DayContext {
    std::string today;  // "YYYY-MM-DD"
    std::optional<std::string> goal;
    std::optional<std::string> yesterday_note;  // stored content
    std::optional<std::string> today_note;
    std::vector<database::tasks::Task> open_tasks;  // in the task query's order
    bool include_overdue = true;
};

// The context sections joined by blank lines (the fallback section when
// none applies). Every overdue task and every task due today is listed.
std::string day_context_text(const DayContext& day);

Result<ai::PlanTodayResponse> plan_today(database::DbHandle& db,
                                         const ai::PlanTodayRequest& request);

}  // namespace velmora::services::ai_assist
