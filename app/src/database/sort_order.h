// Manual order of siblings (notes, folders, tags): a reorder writes the
// given ids' sort_order as 0, step, 2 * step, ... in one savepoint.
#pragma once

#include <cstdint>
#include <span>

#include "database/mod.h"
#include "error.h"

namespace velmora::database {

// Runs `update_sql` (?1 the new sort_order, ?2 the id) once per id in list
// order inside the savepoint `savepoint`; any failure undoes all of it.
Result<void> write_sort_order(DbHandle& db, const char* savepoint, const char* update_sql,
                              std::span<const std::int64_t> ordered_ids, std::int64_t step);

}  // namespace velmora::database
