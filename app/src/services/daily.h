// Daily notes: the check of day texts the daily-note commands take, and
// reading rows of (id, text, text) queries, as the daily-note conversion
// reads (id, title, date) and a migration reads sync backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.h"
#include "vl_core/sqlite.h"

namespace velmora::services::daily {

// One row: integer column 0, text columns 1 and 2.
using NoteDateRow = std::tuple<std::int64_t, std::string, std::string>;

// Steps the prepared (and bound) query to its end and returns its rows in
// query order; the first row whose columns cannot be read as those types
// ends the reading with its error.
vl_core::sql::Result<std::vector<NoteDateRow>> map_note_date_rows(vl_core::sql::Statement& query);

// Accepts a day text "YYYY-MM-DD": 10 bytes, "-" as the 5th and 8th
// character, three parts that read as 32-bit integers, month 1..12 and day
// 1..31 (not checked against the month's length; the year has no range).
// InvalidInput "日期格式必须为 YYYY-MM-DD", "年份无效", "月份无效", "日期无效"
// or "日期不合法".
Result<void> parse_date(std::string_view day);

}  // namespace velmora::services::daily
