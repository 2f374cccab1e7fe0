// The bound-parameter list of an SQL "IN (...)" clause, shared with the tool core.
#pragma once

#include "vl_core/in_list.h"

namespace velmora::database {

using vl_core::in_list_markers;

}  // namespace velmora::database
