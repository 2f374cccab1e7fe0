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

// A signed 32-bit decimal: one optional "+" or "-", then ASCII digits only.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // One past the largest magnitude a negative value may have.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > kLimit) return std::nullopt;
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool is_repeat_kind(std::string_view kind) {
    return kind == "none" || kind == "daily" || kind == "weekly" || kind == "monthly";
}

Result<void> validate_weekdays(std::string_view list) {
    if (vl_core::trim_white_space(list).empty()) return {};
    // Every comma ends a piece, so ",," and a trailing "," give empty pieces.
    std::size_t start = 0;
    while (true) {
        std::size_t comma = list.find(',', start);
        std::string_view piece = list.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto day = parse_i32(vl_core::trim_white_space(piece));
        if (!day) return fail(AppError::invalid_input(fmt::format("非法的星期值: {}", piece)));
        if (*day < 1 || *day > 7)
            return fail(AppError::invalid_input(fmt::format("星期值需在 1..=7 范围内: {}", *day)));
        if (comma == std::string_view::npos) return {};
        start = comma + 1;
    }
}

}  // namespace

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
