/*
 * Joins markers with commas: 3 markers take 5 of the 6 characters reserved.
 */
#include "vl_core/in_list.h"

namespace vl_core {

std::string in_list_markers(std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

}  // namespace vl_core
