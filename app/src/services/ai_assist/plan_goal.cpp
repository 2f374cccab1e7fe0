/*
 * Turns a goal text or a workbook into a plan by filling prompt templates, asking the default
 * model once and reading its JSON reply. Both entry points check the input, look up the model, fix
 * the window, render, send and parse, then stamp a batch id and refuse a plan without tasks. TRY
 * leaves at the first failure, so nothing is sent until every earlier step has succeeded. The
 * database serves only the model lookup; the plan is returned, not stored here.
 */
#include "services/ai_assist/plan_goal.h"

#include <fmt/format.h>

#include <filesystem>

#include "database/ai_models.h"
#include "services/ai_assist/json_completion.h"
#include "services/ai_assist/prompts.h"
#include "services/excel_parser.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai_assist {

namespace {

// Compared with a count of characters in the trimmed goal, not bytes: "学英语" has 3 and fails
// although it takes 9 bytes in UTF-8.
constexpr std::size_t kMinGoalChars = 4;
constexpr std::uint64_t kSlowRowCount = 500;

// The local calendar date, used as the start when the request gives none.
std::string today_text() {
    return tasks::format_date(local_date_time(assist_now()).date);
}

// The section of an optional free text: `key`'s template with the trimmed
// text, or nothing when it is absent or blank.
std::string optional_section(std::string_view file, std::string_view key,
                             const std::optional<std::string>& text) {
    // An absent or blank text still yields an empty string, which the callers pass on so that the
    // later template values keep their places.
    if (!text) return {};
    auto trimmed = vl_core::trim_white_space(*text);
    if (trimmed.empty()) return {};
    return render_prompt(file, key, {trimmed});
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

}  // namespace

Result<ai::PlanFromGoalResponse> plan_from_goal(database::DbHandle& db,
                                                const PlanFromGoalRequest& request) {
    auto goal = vl_core::trim_white_space(request.goal);
    if (goal.empty()) return std::unexpected(AppError::invalid_input("目标不能为空"));
    if (vl_core::utf8::char_count(goal) < kMinGoalChars)
        return std::unexpected(
            AppError::invalid_input("目标太短了（至少 4 个字），AI 难以理解你想做什么"));
    auto model = TRY(database::ai::get_default_ai_model(db));
    auto window = TRY(plan_window(request.horizon_days, request.start_date, today_text()));
    auto horizon = std::to_string(window.horizon);
    auto extra = optional_section("plan_goal", "extra", request.profile_hint);
    // The values carry no names, so their order is what ties them to the template; horizon is
    // passed twice on purpose of that order.
    auto user = render_prompt("plan_goal", "user",
                              {horizon, goal, window.start, window.end, horizon, extra});
    auto system = render_prompt("plan_goal", "system", {window.start, window.end});
    auto reply = TRY(ai::run_json_completion(model, system, user, 4000));
    auto plan = TRY(ai::parse_json_reply(reply, &ai::read_plan_from_goal_response));
    // Replaces whatever batchId the model may have sent, so the id does not depend on the reply.
    plan.batch_id = ai::new_plan_batch_id();
    // The reader only demands that the tasks key is there, so an empty array gets through it and
    // has to be caught here.
    if (plan.tasks.empty())
        return std::unexpected(AppError::custom("AI 没有生成任何待办，请补充更多目标细节后重试"));
    return plan;
}

Result<ai::PlanFromGoalResponse> plan_from_excel(database::DbHandle& db,
                                                 const PlanFromExcelRequest& request) {
    auto trimmed = vl_core::trim_white_space(request.file_path);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_input("Excel 文件路径不能为空"));
    std::filesystem::path path{std::string(trimmed)};
    std::error_code ec;
    // This overload reports through `ec` instead of throwing and returns false on error, so a path
    // that can't be examined also ends as "文件不存在".
    if (!std::filesystem::exists(path, ec))
        return std::unexpected(AppError::custom(fmt::format("文件不存在: {}", trimmed)));
    std::string display_name = vl_core::utf8_lossy(path.filename().string());
    // A path ending in a separator, such as "/data/", has an empty filename.
    if (display_name.empty()) display_name = "Excel";

    auto model = TRY(database::ai::get_default_ai_model(db));
    auto workbook = TRY(excel_parser::parse_workbook_file(path));
    auto window = TRY(plan_window(request.horizon_days, request.start_date, today_text()));
    auto horizon = std::to_string(window.horizon);
    auto extra = optional_section("plan_excel", "extra", request.extra_goal);
    auto user = render_prompt(
        "plan_excel", "user",
        {horizon, display_name, window.start, window.end, horizon, extra, workbook.markdown});
    auto system = render_prompt("plan_excel", "system", {window.start, window.end});
    auto reply = TRY(ai::run_json_completion(model, system, user, 6000));
    auto plan = TRY(ai::parse_json_reply(reply, &ai::read_plan_from_goal_response));
    plan.batch_id = ai::new_plan_batch_id();
    if (plan.tasks.empty())
        return std::unexpected(AppError::custom(
            "AI 没有从 Excel 中提取出任何待办，可能内容太散；建议在『额外说明』里告诉 AI "
            "你想从 Excel 中拿什么后重试"));

    // Drops warnings the model wrote itself, so the list holds at most the one note computed
    // below. plan_from_goal keeps the model's.
    plan.warnings.clear();
    // Cut sheets take precedence over the row count. Without them, 500 rows give no note and 501
    // do.
    if (!workbook.truncated_sheets.empty())
        plan.warnings.push_back(fmt::format(
            "Excel「{}」共 {} 行 / {} 个 Sheet，因体积较大，以下 Sheet 已截取代表性内容：{}",
            display_name, workbook.total_rows, workbook.sheets.size(),
            joined(workbook.truncated_sheets, "、")));
    else if (workbook.total_rows > kSlowRowCount)
        plan.warnings.push_back(
            fmt::format("Excel「{}」共 {} 行 / {} 个 Sheet，AI 处理可能稍慢，请耐心等待。",
                        display_name, workbook.total_rows, workbook.sheets.size()));
    return plan;
}

}  // namespace velmora::services::ai_assist
