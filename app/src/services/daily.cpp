/*
 * Checks the shape of a day text and the rough range of its month and day, answering success or a
 * message but none of the parsed numbers.
 */
#include "services/daily.h"

#include "vl_core/text.h"

namespace velmora::services::daily {

Result<void> parse_date(std::string_view day) {
    // The length is tested first, so the reads of bytes 4 and 7 stay inside the view.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-')
        return std::unexpected(AppError::invalid_input("日期格式必须为 YYYY-MM-DD"));
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dash = day.find('-', start);
        parts.push_back(day.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Further dashes can still hide inside a field: "2024-1--05" passes the first test but splits
    // into four parts.
    if (parts.size() != 3)
        return std::unexpected(AppError::invalid_input("日期格式必须为 YYYY-MM-DD"));
    auto year = vl_core::parse_i32(parts[0]);
    if (!year) return std::unexpected(AppError::invalid_input("年份无效"));
    auto month = vl_core::parse_i32(parts[1]);
    if (!month) return std::unexpected(AppError::invalid_input("月份无效"));
    auto date = vl_core::parse_i32(parts[2]);
    if (!date) return std::unexpected(AppError::invalid_input("日期无效"));
    if (*month < 1 || *month > 12 || *date < 1 || *date > 31)
        return std::unexpected(AppError::invalid_input("日期不合法"));
    return {};
}

}  // namespace velmora::services::daily
