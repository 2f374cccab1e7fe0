// The plan that planning from a goal and from a spreadsheet return: tasks,
// milestones, a summary, a batch id and warnings, with its strict reader, the
// batch id generator and the plan window (horizon, start, end).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/ai_assist/clock.h"
#include "services/ai_assist/tasks_extract.h"
#include "util/strict_json.h"

namespace velmora::services::ai {

struct MilestoneDraft {
    std::string title;
    std::optional<std::string> date_range;
    std::optional<std::string> description;
};

struct PlanFromGoalResponse {
    std::vector<TaskSuggestion> tasks;
    std::vector<MilestoneDraft> milestones;
    std::optional<std::string> summary;
    std::string batch_id;
    std::vector<std::string> warnings;
};

// Keys tasks, milestones (title, dateRange, description), summary, batchId,
// warnings.
nlohmann::ordered_json to_json(const PlanFromGoalResponse& plan);

// tasks required (each a TaskSuggestion); milestones, batchId and warnings
// may be absent (empty), summary absent or null; a milestone needs a title.
util::strict_json::Result<PlanFromGoalResponse> read_plan_from_goal_response(
    util::strict_json::Reader& reader);

// "plan_" + local time "%Y%m%d%H%M%S" + "_" + 16 lower-case hex digits of a
// random 64-bit number (a generator per thread, seeded from the system).
std::string new_plan_batch_id();

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

// The days a plan covers, as the prompts name them.
struct PlanWindow {
    std::int32_t horizon = 30;  // 1..365
    std::string start;
    std::string end;
};

// horizon clamped to 1..365 (30 when absent); start the trimmed start text,
// or `today` when absent or blank; end start + horizon - 1 days when the
// start reads as a date, else the start text. A date past the calendar's
// end fails with Custom.
Result<PlanWindow> plan_window(std::optional<std::int32_t> horizon_days,
                               const std::optional<std::string>& start_date,
                               std::string_view today);

}  // namespace velmora::services::ai_assist
