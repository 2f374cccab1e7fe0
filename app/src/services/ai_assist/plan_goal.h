// Planning toward a goal or from a spreadsheet: a dated plan of tasks and
// milestones over a planning window, proposed by the default model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/mod.h"
#include "error.h"
#include "services/ai_assist/plan_record.h"

namespace velmora::services::ai_assist {

struct PlanFromGoalRequest {
    std::string goal;
    std::optional<std::int32_t> horizon_days;  // 30 when absent
    std::optional<std::string> start_date;
    std::optional<std::string> profile_hint;
};

// The goal is checked (blank, fewer than 4 characters) before the model is
// looked up; a plan without tasks fails.
Result<ai::PlanFromGoalResponse> plan_from_goal(database::DbHandle& db,
                                                const PlanFromGoalRequest& request);

struct PlanFromExcelRequest {
    std::string file_path;
    std::optional<std::int32_t> horizon_days;
    std::optional<std::string> start_date;
    std::optional<std::string> extra_goal;
};

// The path is checked before the model is looked up, the model before the
// workbook is read. Warnings tell of cut sheets or more than 500 rows.
Result<ai::PlanFromGoalResponse> plan_from_excel(database::DbHandle& db,
                                                 const PlanFromExcelRequest& request);

}  // namespace velmora::services::ai_assist
