#include "util/local_time.h"

namespace velmora::util {

std::string local_time_text(std::time_t t, const char* pattern) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
    return std::string(buf, n);
}

std::string local_time_text(const char* pattern) {
    return local_time_text(std::time(nullptr), pattern);
}

}  // namespace velmora::util
