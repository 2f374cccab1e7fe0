// The checks between the task inputs and the tables: the repetition rule
// and the link, which is stored once it passes.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "database/tasks.h"
#include "vl_core/text.h"

namespace velmora::database::tasks {

namespace {

bool is_repeat_kind(std::string_view kind) {
    return kind == "none" || kind == "daily" || kind == "weekly" || kind == "monthly";
}

Result<void> validate_weekdays(std::string_view list) {
    if (vl_core::trim_white_space(list).empty()) return {};
    // Every comma ends a piece, so ",," and a trailing "," give empty pieces;
    // the list is cut exactly the way the recurrence reads it.
    WeekdayPieces pieces(list);
    while (auto piece = pieces.next_piece()) {
        auto day = vl_core::parse_i32(vl_core::trim_white_space(*piece));
        if (!day) return fail(AppError::invalid_input(fmt::format("非法的星期值: {}", *piece)));
        if (*day < 1 || *day > 7)
            return fail(AppError::invalid_input(fmt::format("星期值需在 1..=7 范围内: {}", *day)));
    }
    return {};
}

}  // namespace

std::optional<std::string_view> WeekdayPieces::next_piece() {
    if (done_) return std::nullopt;
    std::size_t comma = rest_.find(',');
    if (comma == std::string_view::npos) {
        done_ = true;
        return rest_;
    }
    std::string_view piece = rest_.substr(0, comma);
    rest_.remove_prefix(comma + 1);
    return piece;
}

Result<void> validate_repeat(const std::optional<std::string>& kind,
                             std::optional<std::int32_t> interval,
                             const std::optional<std::string>& weekdays,
                             std::optional<std::int32_t> count) {
    if (kind && !is_repeat_kind(*kind))
        return fail(AppError::invalid_input(fmt::format("非法的 repeat_kind: {}", *kind)));
    if (interval && *interval <= 0)
        return fail(AppError::invalid_input("repeat_interval 必须 >= 1"));
    // The list is checked whatever the kind says: a stored list must always
    // be one the recurrence can read.
    if (weekdays) TRY(validate_weekdays(*weekdays));
    if (count && *count <= 0) return fail(AppError::invalid_input("repeat_count 必须 >= 1"));
    return {};
}

Result<std::int64_t> insert_task_link(Connection& conn, std::int64_t task_id,
                                      const TaskLinkInput& link) {
    if (link.kind != "note" && link.kind != "path" && link.kind != "url")
        return fail(AppError::invalid_input(fmt::format("非法的关联类型: {}", link.kind)));
    if (vl_core::trim_white_space(link.target).empty())
        return fail(AppError::invalid_input("关联目标不能为空"));
    // Kind and target are stored exactly as given; the target keeps its spaces.
    return TRY(conn.execute(
        "INSERT INTO task_links (task_id, kind, target, label) VALUES (?1, ?2, ?3, ?4)", task_id,
        link.kind, link.target, link.label));
}

}  // namespace velmora::database::tasks
