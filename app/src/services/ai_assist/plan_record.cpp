/*
 * Converts plans to and from JSON, makes batch ids and works out the days a plan covers. For each
 * key it meets, read_record hands a callback the key's index in kFields, and the callback must
 * take that key's value from the shared reader. An error in a nested value is passed outward and
 * fails the whole plan, so callers never get a partly filled one. plan_window stands apart from
 * the JSON code and takes today's date as an argument instead of reading the clock.
 */
#include "services/ai_assist/plan_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>

#include "vl_core/text.h"

namespace velmora::services::ai {

namespace sj = util::strict_json;

namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes an explicit null, so the key is still written.
Json or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

sj::Result<MilestoneDraft> read_milestone(sj::Reader& reader) {
    // The callback's field numbers are positions in this array, so reordering entries means
    // changing the callback too. The flag marks a required key.
    static constexpr std::array<sj::Field, 3> kFields{
        {{"title", true}, {"dateRange", false}, {"description", false}}};
    MilestoneDraft milestone;
    auto read = sj::read_record(
        reader, "struct MilestoneDraft", kFields, [&](std::size_t field) -> sj::Result<void> {
            if (field == 0) {
                auto title = sj::read_string(reader);
                if (!title) return std::unexpected(title.error());
                milestone.title = std::move(*title);
                return {};
            }
            // Reached for fields 1 and 2 alike, since both are optional strings; null leaves the
            // member without a value.
            auto text = sj::read_optional(reader, sj::read_string);
            if (!text) return std::unexpected(text.error());
            (field == 1 ? milestone.date_range : milestone.description) = std::move(*text);
            return {};
        });
    if (!read) return std::unexpected(read.error());
    return milestone;
}

}  // namespace

Json to_json(const PlanFromGoalResponse& plan) {
    Json tasks = Json::array();
    for (const auto& task : plan.tasks) tasks.push_back(to_json(task));
    Json milestones = Json::array();
    for (const auto& m : plan.milestones)
        milestones.push_back(Json{{"title", m.title},
                                  {"dateRange", or_null(m.date_range)},
                                  {"description", or_null(m.description)}});
    Json j = Json::object();
    j["tasks"] = std::move(tasks);
    j["milestones"] = std::move(milestones);
    j["summary"] = or_null(plan.summary);
    // Unlike summary, an unset batch id is written as an empty string and not as null; empty
    // warnings become an empty array.
    j["batchId"] = plan.batch_id;
    j["warnings"] = plan.warnings;
    return j;
}

sj::Result<PlanFromGoalResponse> read_plan_from_goal_response(sj::Reader& reader) {
    // The case numbers below follow this order, with warnings taken by the default branch. Adding
    // a key at the end therefore needs a case of its own for warnings first.
    static constexpr std::array<sj::Field, 5> kFields{{{"tasks", true},
                                                       {"milestones", false},
                                                       {"summary", false},
                                                       {"batchId", false},
                                                       {"warnings", false}}};
    PlanFromGoalResponse plan;
    auto read = sj::read_record(
        reader, "struct PlanFromGoalResponse", kFields, [&](std::size_t field) -> sj::Result<void> {
            switch (field) {
                case 0:
                    // Tasks are appended in reply order, and one malformed task fails the whole
                    // read instead of being skipped.
                    return sj::read_sequence(reader, [&](sj::Reader& item) -> sj::Result<void> {
                        auto task = read_task_suggestion(item);
                        if (!task) return std::unexpected(task.error());
                        plan.tasks.push_back(std::move(*task));
                        return {};
                    });
                case 1:
                    return sj::read_sequence(reader, [&](sj::Reader& item) -> sj::Result<void> {
                        auto milestone = read_milestone(item);
                        if (!milestone) return std::unexpected(milestone.error());
                        plan.milestones.push_back(std::move(*milestone));
                        return {};
                    });
                case 2: {
                    auto summary = sj::read_optional(reader, sj::read_string);
                    if (!summary) return std::unexpected(summary.error());
                    plan.summary = std::move(*summary);
                    return {};
                }
                case 3: {
                    // Read as a plain string, not through read_optional as summary is: the key may
                    // be left out, but it has no null form here.
                    auto id = sj::read_string(reader);
                    if (!id) return std::unexpected(id.error());
                    plan.batch_id = std::move(*id);
                    return {};
                }
                default: {
                    auto warnings = sj::read_string_list(reader);
                    if (!warnings) return std::unexpected(warnings.error());
                    plan.warnings = std::move(*warnings);
                    return {};
                }
            }
        });
    if (!read) return std::unexpected(read.error());
    return plan;
}

std::string new_plan_batch_id() {
    // Seeded once per thread, on the first call there; later calls only advance the generator. As
    // no thread shares it, no lock is needed.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    auto stamp = ai_assist::compact_date_time(ai_assist::local_date_time(ai_assist::assist_now()));
    // The 016 pads with zeros to a fixed width: a draw of 255 ends the id in "00000000000000ff".
    return fmt::format("plan_{}_{:016x}", stamp, generator());
}

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

Result<PlanWindow> plan_window(std::optional<std::int32_t> horizon_days,
                               const std::optional<std::string>& start_date,
                               std::string_view today) {
    PlanWindow window;
    // 0 or -5 becomes 1, and 400 becomes 365. This keeps horizon - 1 within 0..364, so the end
    // never falls before the start.
    window.horizon = std::clamp<std::int32_t>(horizon_days.value_or(30), 1, 365);
    std::string_view start = start_date ? vl_core::trim_white_space(*start_date) : "";
    window.start = start.empty() ? std::string(today) : std::string(start);
    if (auto date = parse_plan_date(window.start)) {
        // The start day counts as the first day, hence the minus one: 3 days from 2024-01-30 end
        // on 2024-02-01.
        auto end = tasks::add_days(*date, window.horizon - 1);
        if (!end)
            return std::unexpected(
                AppError::custom(fmt::format("计划结束日期超出日历范围（开始日期 {}，共 {} 天）",
                                             window.start, window.horizon)));
        window.end = tasks::format_date(*end);
    } else {
        // A start that doesn't read as a date is no error. Text such as "next Monday" stands for
        // both ends and reaches the prompts as written.
        window.end = window.start;
    }
    return window;
}

}  // namespace velmora::services::ai_assist
