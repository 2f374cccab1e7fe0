// The bound-parameter list of an SQL "IN (...)" clause.
#pragma once

#include <cstddef>
#include <string>

namespace vl_core {

// "?,?,?" with `count` markers (empty for 0).
std::string in_list_markers(std::size_t count);

}  // namespace vl_core
