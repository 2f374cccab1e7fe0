/*
 * Reads the system clock, as text through one shared strftime call or as a millisecond count.
 */
#include "util/local_time.h"

#include <chrono>

namespace velmora::util {

std::string local_time_text(std::time_t t, const char* pattern) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    // Text over 63 bytes does not fit: n is then 0 and the result empty.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
    return std::string(buf, n);
}

std::string local_time_text(const char* pattern) {
    return local_time_text(std::time(nullptr), pattern);
}

std::string now_local_string() {
    return local_time_text("%Y-%m-%d %H:%M:%S");
}

std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Cast to unsigned, -1 would become a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace velmora::util
