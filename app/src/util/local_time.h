// The local wall-clock time as text, in the time zone of the process.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace velmora::util {

// `t` in local time, formatted with the strftime pattern.
std::string local_time_text(std::time_t t, const char* pattern);

// The current local time, formatted with the strftime pattern.
std::string local_time_text(const char* pattern);

// The current local time as "%Y-%m-%d %H:%M:%S", the form the settings and
// the sync history store; never fails.
std::string now_local_string();

// Milliseconds since the Unix epoch; 0 while the clock stands before it.
std::uint64_t now_millis();

}  // namespace velmora::util
