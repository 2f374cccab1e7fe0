// Parameter lists for "IN (...)" clauses: the values themselves are always
// bound, never written into the SQL text.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::database {

// "?,?,?" with one marker per value, bound in list order; "" for none.
std::string in_list_markers(std::size_t count);

}  // namespace velmora::database
