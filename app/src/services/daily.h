// Daily notes: the check of day texts the daily-note commands take.
#pragma once

#include <string_view>

#include "error.h"

namespace velmora::services::daily {

// Accepts a day text "YYYY-MM-DD": 10 bytes, "-" as the 5th and 8th
// character, three parts that read as 32-bit integers, month 1..12 and day
// 1..31 (not checked against the month's length; the year has no range).
// InvalidInput "日期格式必须为 YYYY-MM-DD", "年份无效", "月份无效", "日期无效"
// or "日期不合法".
Result<void> parse_date(std::string_view day);

}  // namespace velmora::services::daily
