// The window memory's pure computations.
#include "window_memory/logic.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace velmora::window_memory::logic {

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647, so an oversized extent stays a
// large positive number and does not turn negative.
std::int32_t to_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Two absent names are not a match here, unlike MonitorKey's ==, which counts them as equal.
bool same_name(const MonitorKey& live, const MonitorKey& saved) {
    return live.name && saved.name && *live.name == *saved.name;
}

}  // namespace

MonitorKey key_of(const shell::Monitor& monitor) {
    return MonitorKey{monitor.name, monitor.x, monitor.y, monitor.width, monitor.height};
}

std::string combo_key(const std::vector<MonitorKey>& monitors) {
    std::vector<std::string> sizes;
    sizes.reserve(monitors.size());
    for (const MonitorKey& m : monitors) sizes.push_back(fmt::format("{}x{}", m.w, m.h));
    // Sorting makes the key independent of the order the shell lists monitors in. The order is
    // that of text, not of numbers: 800x600 and 1920x1080 give "1920x1080+800x600".
    std::sort(sizes.begin(), sizes.end());
    return fmt::format("{}", fmt::join(sizes, "+"));
}

bool same_monitor(const MonitorKey& a, const MonitorKey& b) {
    if (same_name(a, b) && a.w == b.w && a.h == b.h) return true;
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

std::optional<MonitorKey> find_monitor(const MonitorKey& saved,
                                       const std::vector<MonitorKey>& live) {
    // Each pass covers all live monitors before a weaker one starts, so an exact match late in the
    // list wins over a loose match early in it.
    for (const MonitorKey& m : live)
        if (same_name(m, saved) && m.w == saved.w && m.h == saved.h) return m;
    for (const MonitorKey& m : live)
        if (m.x == saved.x && m.y == saved.y && m.w == saved.w && m.h == saved.h) return m;
    // Reached when the resolution changed under the same name. The live key is returned, so
    // callers place the window by the current position and size.
    for (const MonitorKey& m : live)
        if (same_name(m, saved)) return m;
    return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> fit_size(const std::vector<shell::Monitor>& live,
                                                 const MonitorKey& target, std::uint32_t w,
                                                 std::uint32_t h) {
    std::uint32_t aw = target.w, ah = target.h;
    for (const shell::Monitor& m : live) {
        if (key_of(m) == target) {
            aw = m.work_width;
            ah = m.work_height;
            break;
        }
    }
    return {std::min(w, aw), std::min(h, ah)};
}

std::int32_t clamp_offset(std::int32_t r, std::int32_t s, std::int32_t m) {
    // The subtraction is done in 64 bits so that extreme extents cannot overflow. With m = 1920
    // and s = 1280 the room is 640, and r is kept within -16 to 656.
    std::int64_t room = static_cast<std::int64_t>(m) - s;
    if (room <= 0) return 0;
    return to_i32(std::clamp<std::int64_t>(r, -16, room + 16));
}

std::pair<std::int32_t, std::int32_t> place_position(const MonitorKey& target, std::int32_t rel_x,
                                                     std::int32_t rel_y, std::uint32_t w,
                                                     std::uint32_t h) {
    // Extents above the signed range count as the largest signed extent.
    auto extent = [](std::uint32_t v) { return to_i32(v); };
    // The sum is also formed in 64 bits and saturated on return. A monitor at x = -1920 with a
    // clamped offset of 100 gives -1820.
    std::int64_t x =
        static_cast<std::int64_t>(target.x) + clamp_offset(rel_x, extent(w), extent(target.w));
    std::int64_t y =
        static_cast<std::int64_t>(target.y) + clamp_offset(rel_y, extent(h), extent(target.h));
    return {to_i32(x), to_i32(y)};
}

}  // namespace velmora::window_memory::logic
