/*
 * Builds the markers of an SQL IN list: 3 gives "?,?,?", 0 an empty string.
 */
#include "database/in_list.h"

namespace velmora::database {

std::string in_list_markers(std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

}  // namespace velmora::database
