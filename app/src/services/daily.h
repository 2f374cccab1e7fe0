// Daily notes: reading rows of (id, text, text) queries, as the daily-note
// conversion reads (id, title, date) and a migration reads sync backends.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "vl_core/sqlite.h"

namespace velmora::services::daily {

// One row: integer column 0, text columns 1 and 2.
using NoteDateRow = std::tuple<std::int64_t, std::string, std::string>;

// Steps the prepared (and bound) query to its end and returns its rows in
// query order; the first row whose columns cannot be read as those types
// ends the reading with its error.
vl_core::sql::Result<std::vector<NoteDateRow>> map_note_date_rows(vl_core::sql::Statement& query);

}  // namespace velmora::services::daily
