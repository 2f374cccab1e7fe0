// The local wall-clock time in the text form the settings and the sync
// history store.
#pragma once

#include <string>

namespace velmora::commands::sync {

// The current local time as "%Y-%m-%d %H:%M:%S"; never fails.
std::string now_local_string();

}  // namespace velmora::commands::sync
