// Day planning: three to seven tasks for today, proposed by the default
// model from the day's goal, yesterday's and today's daily notes, the open
// tasks due today and the overdue ones.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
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

Result<ai::PlanTodayResponse> plan_today(database::DbHandle& db,
                                         const ai::PlanTodayRequest& request);

}  // namespace velmora::services::ai_assist
