// The window memory's operations on the shell's windows and monitors.
#include "window_memory/glue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "lib/desktop_window.h"
#include "util/file_write.h"
#include "util/private_files.h"
#include "vl_core/file_read.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"
#include "window_memory/logic.h"
#include "window_memory/state.h"

namespace velmora::window_memory::glue {

namespace fs = std::filesystem;

namespace {

// Each change starts its own delayed save, and a save whose generation is out of date writes
// nothing, so a long drag normally ends in one write about 800 ms after its last change.
constexpr auto kSaveDelay = std::chrono::milliseconds(800);
// A window this close to its remembered place and size is left alone.
constexpr std::int64_t kTolerance = 4;

// A failure comes back as text for the log rather than as an exception. A bare file name has no
// parent path, so no folder is made for it.
std::expected<void, std::string> write_memory_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    if (path.has_parent_path()) {
        util::create_private_dirs(path.parent_path(), ec);
        if (ec)
            return std::unexpected(
                fmt::format("{}: {}", path.parent_path().string(), ec.message()));
    }
    // The temporary name stays in the target's folder: `layout.json` is written by way of
    // `layout.json.tmp`.
    fs::path temp = path;
    temp.replace_extension("json.tmp");
    if (auto written = util::replace_file_through(path, temp, text); !written)
        return std::unexpected(written.error().display());
    return {};
}

// The delayed save's work: writes the memory unless a later change has
// raised the generation (that change saves itself).
void save_if_current(WindowMemoryState& state, std::uint64_t generation) {
    Memory memory;
    std::optional<fs::path> path;
    {
        // Memory and path are copied under the lock, so that serializing and disk work don't hold
        // up the code that records placements.
        std::lock_guard lock(state.mutex);
        // If changes 5 and 6 come within the delay, the save for 5 wakes, finds generation 6 and
        // leaves the writing to the save for 6.
        if (state.generation != generation) return;
        memory = state.memory;
        path = state.memory_path;
    }
    if (!path) return;
    if (auto written = write_memory_file(*path, memory.serialize()); !written)
        vl_core::log::warn(kLogTarget, "[winpos] 保存窗口位置失败：{}", written.error());
}

// Converting a double outside the target's range is undefined behaviour, so both ends are caught
// first. The negated test also turns NaN into 0, and the cast drops any fraction.
std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<MonitorKey> monitor_keys(shell::App& app) {
    std::vector<MonitorKey> out;
    for (const shell::Monitor& m : app.monitors()) out.push_back(logic::key_of(m));
    return out;
}

std::optional<MonitorKey> primary_monitor_key(shell::App& app) {
    auto primary = app.primary_monitor();
    if (!primary) return std::nullopt;
    return logic::key_of(*primary);
}

// `w` and `h` are outer sizes, frame included, but the window takes an inner size, so the frame is
// measured and subtracted. With outer 816x639 and inner 800x600 the frame is 16x39, and a request
// for 1000x700 sets 984x661.
void apply_geometry(shell::Window& window, std::int32_t x, std::int32_t y, std::uint32_t w,
                    std::uint32_t h) {
    // The move comes before the measuring because the frame, in physical pixels, can differ on a
    // monitor with another scale factor.
    window.set_outer_position({x, y});
    shell::PhysicalSize outer = window.outer_size();
    shell::PhysicalSize inner = window.inner_size();
    // The subtraction is done in 64 bits: an inner size reported larger than the outer one gives 0
    // instead of wrapping round.
    std::int64_t frame_w = std::max<std::int64_t>(std::int64_t(outer.width) - inner.width, 0);
    std::int64_t frame_h = std::max<std::int64_t>(std::int64_t(outer.height) - inner.height, 0);
    auto inner_w = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t(w) - frame_w, 0));
    auto inner_h = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t(h) - frame_h, 0));
    window.set_inner_size({inner_w, inner_h});
    // Placed a second time, so that a shift caused by the resize or by a change of scale does not
    // remain.
    window.set_outer_position({x, y});
}

std::string describe_monitor(const MonitorKey& m) {
    return fmt::format("{}@({},{}) {}x{}", m.name.value_or("?"), m.x, m.y, m.w, m.h);
}

std::string describe_placement(const Placement& p) {
    return fmt::format("屏 {} 偏移({},{}) {}x{}{}", describe_monitor(p.monitor), p.rel_x, p.rel_y,
                       p.w, p.h, p.maximized ? " 最大化" : "");
}

std::string describe_window_state(const shell::Window& window) {
    shell::PhysicalPosition pos = window.outer_position();
    shell::PhysicalSize size = window.outer_size();
    auto monitor = window.current_monitor();
    return fmt::format("pos=({},{}) size={}x{} 屏={} visible={} min={} max={}", pos.x, pos.y,
                       size.width, size.height,
                       monitor ? describe_monitor(logic::key_of(*monitor)) : std::string("无"),
                       window.is_visible(), window.is_minimized(), window.is_maximized());
}

// Takes `state->mutex` itself, so callers call it after releasing theirs. The listener is copied
// and run outside the lock, which lets it use the state too.
void log_event(shell::App& app, std::string_view text) {
    vl_core::log::info(kLogTarget, "{}", text);
    auto state = app.states().try_get<WindowMemoryState>();
    if (!state) return;
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(state->mutex);
        listener = state->log_listener;
    }
    if (listener) listener(std::string(text));
}

void schedule_save(shell::App& app, std::uint64_t generation) {
    auto state = app.states().try_get<WindowMemoryState>();
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        // Counted before the thread starts and uncounted after the write, so a non-zero count
        // covers the whole time a save is outstanding.
        ++state->pending_saves;
    }
    // The shell's App offers no timer off the main thread; a detached thread
    // that only sleeps and writes one small file serves as the task.
    std::thread([state, generation] {
        std::this_thread::sleep_for(kSaveDelay);
        save_if_current(*state, generation);
        // Locked only now, because save_if_current takes the same mutex.
        std::lock_guard lock(state->mutex);
        --state->pending_saves;
    }).detach();
}

// Uses the remembered placement if its monitor is connected, otherwise centres the window on the
// primary monitor. True means the window was moved; false covers both "already right" and "no
// state or monitors", and settle then tries to record the placement instead.
bool restore_window_geometry(shell::App& app, shell::Window& window, std::string_view reason) {
    auto state = app.states().try_get<WindowMemoryState>();
    if (!state) return false;
    std::vector<MonitorKey> monitors = monitor_keys(app);
    if (monitors.empty()) return false;
    // Layouts are kept per combination of connected monitors, so docking and undocking each find
    // their own slot.
    std::string key = logic::combo_key(monitors);
    std::optional<Slot> slot;
    {
        std::lock_guard lock(state->mutex);
        if (auto it = state->memory.layouts.find(key); it != state->memory.layouts.end())
            slot = it->second;
    }
    std::optional<MonitorKey> current;
    if (auto m = window.current_monitor()) current = logic::key_of(*m);

    shell::PhysicalSize outer = window.outer_size();
    auto primary_monitor = app.primary_monitor();
    double primary_scale = primary_monitor ? primary_monitor->scale_factor : 1.0;
    double window_scale = window.scale_factor();
    if (!(window_scale > 0) || !std::isfinite(window_scale)) window_scale = 1.0;
    // Keeps the apparent size when the window goes to the primary monitor: 1200x800 at scale 1.5
    // becomes 800x533 at scale 1.0.
    double ratio = primary_scale / window_scale;
    double sw = std::round(outer.width * ratio);
    double sh = std::round(outer.height * ratio);

    bool was_max = window.is_maximized();
    std::optional<shell::PhysicalPosition> pos;
    // Left empty for a maximized window, whose position and size say nothing about its remembered
    // rectangle. For such a window only the monitor decides below whether it is in place.
    if (!was_max) pos = window.outer_position();
    std::optional<MonitorKey> primary = primary_monitor_key(app);

    MonitorKey target;
    std::uint32_t w = 0, h = 0;
    std::int32_t rel_x = 0, rel_y = 0;
    bool maximize_after = false;
    bool skip = false;
    std::optional<MonitorKey> saved_monitor;
    if (slot) saved_monitor = logic::find_monitor(slot->placement.monitor, monitors);
    if (saved_monitor) {
        const Placement& p = slot->placement;
        target = *saved_monitor;
        // The monitor may now have a lower resolution than when the size was saved: a width of
        // 2560 on a 1920 monitor becomes 1920.
        w = std::min(target.w, p.w);
        h = std::min(target.h, p.h);
        rel_x = p.rel_x;
        rel_y = p.rel_y;
        maximize_after = p.maximized;
        // Offsets are compared relative to the monitor. With the monitor at x 1920 and a
        // remembered offset of 100, a window at 2023 is 3 off and counts as in place.
        bool in_place =
            !pos || (std::llabs(std::int64_t(pos->x) - target.x - rel_x) <= kTolerance &&
                     std::llabs(std::int64_t(pos->y) - target.y - rel_y) <= kTolerance &&
                     std::llabs(std::int64_t(outer.width) - w) <= kTolerance &&
                     std::llabs(std::int64_t(outer.height) - h) <= kTolerance);
        skip = in_place && current && logic::same_monitor(*current, target);
    } else if (!primary || (current && logic::same_monitor(*current, *primary))) {
        // Reached without a usable remembered monitor: either there is no primary to go to, or the
        // window is already on it.
        skip = true;
    } else {
        target = *primary;
        w = std::min(target.w, clamp_u32(sw));
        h = std::min(target.h, clamp_u32(sh));
        // `w` was capped at `target.w` above, so the unsigned subtraction cannot wrap. A width of
        // 800 on 1920 gives an offset of 560.
        rel_x = static_cast<std::int32_t>((target.w - w) / 2);
        rel_y = static_cast<std::int32_t>((target.h - h) / 2);
        // Without a slot the window keeps its maximized state; with a slot whose monitor is not
        // connected it comes back unmaximized.
        maximize_after = slot ? false : was_max;
    }
    if (skip) {
        vl_core::log::debug(kLogTarget, "[winpos] 纠偏跳过（{}）：已在该在的屏上", reason);
        return false;
    }

    // Taken before anything is changed, since the log line reports the old state.
    std::string before = describe_window_state(window);
    // Unmaximized first so that the geometry applies to the normal window. Maximizing again comes
    // last, once the window is on the target monitor.
    if (was_max) window.unmaximize();
    // The position depends on the fitted size, so fitting has to come first.
    auto [fw, fh] = logic::fit_size(app.monitors(), target, w, h);
    auto [x, y] = logic::place_position(target, rel_x, rel_y, fw, fh);
    apply_geometry(window, x, y, fw, fh);
    if (maximize_after) window.maximize();
    log_event(app, fmt::format("[winpos] 纠偏（{}，组合 {}）：{} {} ({},{})；纠偏前 {}", reason,
                               key, slot ? "放回记录的屏" : "没有记录，放主屏",
                               describe_monitor(target), x, y, before));
    return true;
}

namespace {

// For this long after a monitor change record_placement stores nothing, since moves in that time
// may be the desktop's and not the user's.
constexpr auto kTopologyQuiet = std::chrono::milliseconds(1500);
// For this long after a monitor change, a placement on a different monitor does not replace the
// remembered one; moves within the same monitor are still recorded.
constexpr auto kMonitorKept = std::chrono::seconds(30);
// With a monitor change at 11.5 s, a window minimized at 10.0 s is brought back (12.0 >= 11.5),
// while one minimized at 9.0 s stays minimized.
constexpr auto kMinimizedBeforeChange = std::chrono::seconds(2);

// A placement's monitor, offsets and size centred on `on`.
Placement centred(const MonitorKey& on, std::uint32_t w, std::uint32_t h) {
    Placement p;
    p.monitor = on;
    p.w = w;
    p.h = h;
    // A size larger than the monitor gets offset 0 rather than a wrapped unsigned difference.
    p.rel_x = static_cast<std::int32_t>(on.w > w ? (on.w - w) / 2 : 0);
    p.rel_y = static_cast<std::int32_t>(on.h > h ? (on.h - h) / 2 : 0);
    // Used for maximized windows only; the centred rectangle is the size to return to when
    // unmaximized.
    p.maximized = true;
    return p;
}

bool within(const std::optional<WindowMemoryState::Clock::time_point>& at,
            WindowMemoryState::Clock::duration span) {
    return at && WindowMemoryState::Clock::now() - *at < span;
}

void settle(shell::App& app, const std::string& reason) {
    auto state = app.states().try_get<WindowMemoryState>();
    if (!state) return;
    std::optional<WindowMemoryState::Clock::time_point> minimized_at, changed_at;
    {
        std::lock_guard lock(state->mutex);
        // Uncounted before the record_placement call below, which refuses while any settle is
        // pending. With two pending, the first can only restore and the second may also record.
        if (state->pending_settles > 0) --state->pending_settles;
        minimized_at = state->minimized_at;
        changed_at = state->topology_changed_at;
    }
    shell::Window* window = app.window("main");
    if (!window) return;
    // A window the desktop minimised because its monitor went away comes back.
    if (reason == "显示器变化沉降后" && window->is_minimized() && minimized_at && changed_at &&
        *minimized_at + kMinimizedBeforeChange >= *changed_at) {
        // This branch depends on the exact text of `reason`, so the string in the condition and
        // the one given to schedule_settle must change together.
        log_event(app, fmt::format("[winpos] 屏幕变化时窗口被最小化，恢复：{}",
                                   describe_window_state(*window)));
        window->unminimize();
    }
    if (window->is_visible() && !window->is_minimized()) {
        // A window that was just moved is not recorded here; one left where it was is taken as the
        // placement for this monitor combination.
        if (!restore_window_geometry(app, *window, reason)) record_placement(app, *window, reason);
    } else {
        log_event(app, fmt::format("[winpos] {}：窗口未显示，{}（等唤回时再纠偏）", reason,
                                   describe_window_state(*window)));
    }
}

}  // namespace

void record_placement(shell::App& app, shell::Window& window, std::string_view reason) {
    auto state = app.states().try_get<WindowMemoryState>();
    if (!state) return;
    if (!window.is_visible() || window.is_minimized()) return;
    std::vector<MonitorKey> monitors = monitor_keys(app);
    auto current_monitor = window.current_monitor();
    if (!current_monitor || monitors.empty()) return;
    const MonitorKey on = logic::key_of(*current_monitor);
    const shell::PhysicalPosition pos = window.outer_position();
    const shell::PhysicalSize size = window.outer_size();
    const bool maximized = window.is_maximized();
    const std::string key = logic::combo_key(monitors);

    Placement placement;
    std::optional<Slot> before;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state->mutex);
        // These states mean the window's place may not be the user's choice, so the remembered
        // slot stays as it is.
        if (state->was_minimized || state->pending_settles > 0 ||
            within(state->topology_changed_at, kTopologyQuiet))
            return;
        if (auto it = state->memory.layouts.find(key); it != state->memory.layouts.end())
            before = it->second;
        if (!maximized) {
            placement.monitor = on;
            // Stored relative to the monitor, so the placement still holds if the monitor's origin
            // moves: x 2020 on a monitor at 1920 is stored as 100.
            placement.rel_x = static_cast<std::int32_t>(std::int64_t(pos.x) - on.x);
            placement.rel_y = static_cast<std::int32_t>(std::int64_t(pos.y) - on.y);
            placement.w = size.width;
            placement.h = size.height;
        } else if (!before) {
            // With no earlier size to return to, three quarters of the monitor is used: 1920x1080
            // gives 1440x810 at offset (240,135).
            placement = centred(on, static_cast<std::uint32_t>(std::uint64_t(on.w) * 3 / 4),
                                static_cast<std::uint32_t>(std::uint64_t(on.h) * 3 / 4));
        } else if (!logic::same_monitor(before->placement.monitor, on)) {
            placement = centred(on, std::min(on.w, before->placement.w),
                                std::min(on.h, before->placement.h));
        } else {
            // Keeps the earlier unmaximized rectangle; the window's present size is the maximized
            // one and would overwrite it.
            placement = before->placement;
            placement.monitor = on;
            placement.maximized = true;
        }
        // An unchanged placement raises no generation and starts no save.
        if (before && before->placement == placement) return;
        if (before && !logic::same_monitor(before->placement.monitor, placement.monitor) &&
            within(state->topology_changed_at, kMonitorKept))
            return;
        state->memory.remember(key, placement);
        // Raised under the same lock as the change, so a save that sees this generation also
        // copies this placement.
        generation = ++state->generation;
    }
    // Logged only for a first record or a change of monitor, so moves within one monitor don't
    // fill the log.
    if (!before || !logic::same_monitor(before->placement.monitor, placement.monitor))
        log_event(app, fmt::format("[winpos] 记录位置（{}，组合 {}）：{}", reason, key,
                                   describe_placement(placement)));
    schedule_save(app, generation);
}

void record_main_window_placement(shell::App& app, std::string_view reason) {
    if (shell::Window* main = app.window("main")) record_placement(app, *main, reason);
}

// Recording is paused from this call until settle has run, because the count goes up before the
// thread starts.
void schedule_settle(shell::App& app, std::chrono::milliseconds delay, std::string reason) {
    auto state = app.states().try_get<WindowMemoryState>();
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        ++state->pending_settles;
    }
    shell::App* owner = &app;
    std::thread([owner, delay, reason = std::move(reason)]() mutable {
        std::this_thread::sleep_for(delay);
        // Only the wait happens on the thread; the window work goes to the main thread. `app` is
        // held by plain pointer and must outlive the delay.
        shell::App::run_on_main([owner, reason = std::move(reason)] { settle(*owner, reason); });
    }).detach();
}

void show_main_window(shell::App& app, std::string_view reason) {
    shell::Window* window = app.window("main");
    if (!window) return;
    log_event(app,
              fmt::format("[winpos] 唤回主窗口（{}）：{}", reason, describe_window_state(*window)));
    // Geometry is corrected before the window is shown, so a hidden one appears in its final
    // place. A minimized window is not corrected here.
    if (!window->is_minimized()) restore_window_geometry(app, *window, reason);
    // Looked up again: nothing above may keep a window that went away.
    if (shell::Window* again = app.window("main")) {
        again->unminimize();
        again->show();
        again->set_focus();
    }
}

std::optional<std::string> read_text_file(const fs::path& path) {
    auto text = vl_core::read_whole_file(path);
    // An unreadable file and one that is not valid UTF-8 give the same empty result, so callers
    // cannot tell them apart.
    if (!text || !vl_core::sql::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace velmora::window_memory::glue
