#include "commands/sync_time.h"

#include <ctime>

namespace velmora::commands::sync {

std::string now_local_string() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

}  // namespace velmora::commands::sync
