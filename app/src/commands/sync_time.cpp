/*
 * Asks util::local_time_text for the local time with a fixed year-to-second pattern.
 */
#include "commands/sync_time.h"

#include <ctime>

#include "util/local_time.h"

namespace velmora::commands::sync {

std::string now_local_string() {
    return util::local_time_text("%Y-%m-%d %H:%M:%S");
}

}  // namespace velmora::commands::sync
