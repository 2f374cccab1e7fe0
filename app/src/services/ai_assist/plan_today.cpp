/*
 * Gathers the day's goal, two daily notes and the open tasks into a prompt, asks the default model
 * for a plan and reads the reply strictly. plan_today does the loading and sending, and fills a
 * DayContext on the way. day_context_text turns that struct into text without touching the
 * database or the clock, so its output depends on the struct and the prompt templates. Missing
 * inputs just drop their section, whereas a failed read or request ends the call.
 */
#include "services/ai_assist/plan_today.h"

#include <array>

#include "database/ai_models.h"
#include "database/daily_notes.h"
#include "services/ai_assist/clock.h"
#include "services/ai_assist/json_completion.h"
#include "services/ai_assist/prompts.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace sj = util::strict_json;

nlohmann::ordered_json to_json(const PlanTodayResponse& plan) {
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    for (const auto& task : plan.tasks) tasks.push_back(to_json(task));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["tasks"] = std::move(tasks);
    j["summary"] =
        plan.summary ? nlohmann::ordered_json(*plan.summary) : nlohmann::ordered_json(nullptr);
    return j;
}

sj::Result<PlanTodayResponse> read_plan_today_response(sj::Reader& reader) {
    // Field 0 in the callback is tasks; anything else is summary, so a third key would need its
    // own branch.
    static constexpr std::array<sj::Field, 2> kFields{{{"tasks", true}, {"summary", false}}};
    PlanTodayResponse plan;
    auto read = sj::read_record(
        reader, "struct PlanTodayResponse", kFields, [&](std::size_t field) -> sj::Result<void> {
            if (field == 0)
                return sj::read_sequence(reader, [&](sj::Reader& item) -> sj::Result<void> {
                    auto task = read_task_suggestion(item);
                    if (!task) return std::unexpected(task.error());
                    plan.tasks.push_back(std::move(*task));
                    return {};
                });
            auto summary = sj::read_optional(reader, sj::read_string);
            if (!summary) return std::unexpected(summary.error());
            plan.summary = std::move(*summary);
            return {};
        });
    if (!read) return std::unexpected(read.error());
    return plan;
}

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

namespace {

constexpr std::string_view kFile = "plan_today";
constexpr std::size_t kNoteExcerptChars = 600;

// The note's text without tags, cut to its first 600 characters; none when
// nothing but white space is left.
std::optional<std::string> note_excerpt(const std::optional<std::string>& content) {
    if (!content) return std::nullopt;
    // Tags go before the cut, so markup uses up none of the 600 characters and no tag is split.
    // The blank check follows the cut: a note whose first 600 characters are white space counts as
    // empty even if text comes later.
    auto excerpt = vl_core::utf8::first_chars(vl_core::strip_tags(*content), kNoteExcerptChars);
    if (vl_core::trim_white_space(excerpt).empty()) return std::nullopt;
    return excerpt;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace

// The sections keep a fixed order: goal, yesterday's note, today's note, overdue tasks, tasks due
// today.
std::string day_context_text(const DayContext& day) {
    std::vector<std::string> sections;
    if (day.goal) {
        auto goal = vl_core::trim_white_space(*day.goal);
        if (!goal.empty()) sections.push_back(render_prompt(kFile, "goal", {goal}));
    }
    if (auto excerpt = note_excerpt(day.yesterday_note))
        sections.push_back(render_prompt(kFile, "yesterday_note", {*excerpt}));
    if (auto excerpt = note_excerpt(day.today_note))
        sections.push_back(render_prompt(kFile, "today_note", {*excerpt}));

    std::vector<std::string> overdue;
    std::vector<std::string> due_today;
    for (const auto& task : day.open_tasks) {
        if (!task.due_date) continue;
        const std::string& due = *task.due_date;
        // Plain string order matches date order because "YYYY-MM-DD" has a fixed width and starts
        // with the year: "2024-05-09" < "2024-05-10".
        if (day.include_overdue && due < day.today)
            overdue.push_back(render_prompt(kFile, "overdue_line", {task.title, due}));
        // A prefix test, so a due text with a time counts as well: "2024-05-10 09:00" is due on
        // "2024-05-10". Being longer than today's text, it is not less than it, so no task lands
        // in both lists.
        if (due.starts_with(day.today))
            due_today.push_back(render_prompt(kFile, "today_line", {task.title}));
    }
    if (!overdue.empty())
        sections.push_back(render_prompt(kFile, "overdue",
                                         {std::to_string(overdue.size()), joined_lines(overdue)}));
    if (!due_today.empty())
        sections.push_back(render_prompt(kFile, "today_tasks", {joined_lines(due_today)}));
    // Reached when there is no goal, no usable note and no listed task; the prompt then carries
    // the fallback text instead of a gap.
    if (sections.empty()) return std::string(prompt(kFile, "no_context"));

    std::string context;
    for (const auto& section : sections) {
        if (!context.empty()) context += "\n\n";
        context += section;
    }
    return context;
}

Result<ai::PlanTodayResponse> plan_today(database::DbHandle& db,
                                         const ai::PlanTodayRequest& request) {
    // Looked up first, so without a model the call ends before notes and tasks are loaded.
    auto model = TRY(database::ai::get_default_ai_model(db));
    // One clock reading serves both dates, so a call running across midnight can't mix two
    // different days.
    auto now = assist_now();
    DayContext day;
    day.today = tasks::format_date(local_date_time(now).date);
    auto yesterday = tasks::format_date(local_date_time(now - std::chrono::hours(24)).date);
    day.goal = request.goal;
    day.include_overdue = request.include_yesterday_unfinished;

    auto today_note = TRY(database::notes::get_daily_note_by_date(db, day.today));
    // A day without a note is not an error: the field stays unset and its section is left out.
    if (today_note) day.today_note = std::move(today_note->content);
    auto yesterday_note = TRY(database::notes::get_daily_note_by_date(db, yesterday));
    if (yesterday_note) day.yesterday_note = std::move(yesterday_note->content);
    // Only the status is filtered here. Tasks with a later due date or none are loaded too, and
    // day_context_text passes over them.
    database::tasks::TaskQuery open;
    open.status = 0;
    day.open_tasks = TRY(database::tasks::query_tasks(db, open));

    auto user = render_prompt(kFile, "user", {day.today, day_context_text(day)});
    auto system = render_prompt(kFile, "system", {day.today, day.today});
    auto reply = TRY(ai::run_json_completion(model, system, user, 2000));
    // An empty task list is returned as a success here, unlike in the goal and spreadsheet
    // planning. The default attempts apply, so prose around the JSON object is tolerated.
    return ai::parse_json_reply(reply, &ai::read_plan_today_response);
}

}  // namespace velmora::services::ai_assist
