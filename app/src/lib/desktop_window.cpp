// The main window's process-wide time values and monitor list texts.
#include "lib/desktop_window.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "util/local_time.h"
#include "window_memory/glue.h"

namespace velmora::commands::window {

std::string describe_monitors(const std::vector<window_memory::MonitorKey>& monitors) {
    std::vector<std::string> texts;
    texts.reserve(monitors.size());
    for (const auto& m : monitors)
        texts.push_back(fmt::format("{}@{},{},{}x{}", m.name.value_or("?"), m.x, m.y, m.w, m.h));
    std::sort(texts.begin(), texts.end());
    return fmt::format("{}", fmt::join(texts, "|"));
}

std::string describe_monitors_marked(const std::vector<window_memory::MonitorKey>& monitors,
                                     const std::optional<window_memory::MonitorKey>& primary) {
    std::vector<std::string> texts;
    texts.reserve(monitors.size());
    for (const auto& m : monitors)
        texts.push_back(fmt::format("{}{}", primary && *primary == m ? "[主]" : "",
                                    window_memory::glue::describe_monitor(m)));
    return fmt::format("{}", fmt::join(texts, ", "));
}

}  // namespace velmora::commands::window
