// The main window's events, the close handshake and the monitor list texts.
#include "lib/desktop_window.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/desktop_window_size.h"
#include "util/local_time.h"
#include "vl_core/log.h"
#include "window_memory/glue.h"
#include "window_memory/state.h"

namespace velmora::commands::window {

// Sorting makes the text independent of the order in which the monitors are listed, so
// on_geometry_event does not take a mere reordering for a change. Two screens give, for example,
// "A@0,0,1920x1080|B@1920,0,1280x1024" whichever comes first.
std::string describe_monitors(const std::vector<window_memory::MonitorKey>& monitors) {
    std::vector<std::string> texts;
    texts.reserve(monitors.size());
    for (const auto& m : monitors)
        texts.push_back(fmt::format("{}@{},{},{}x{}", m.name.value_or("?"), m.x, m.y, m.w, m.h));
    std::sort(texts.begin(), texts.end());
    return fmt::format("{}", fmt::join(texts, "|"));
}

// Meant for log lines: unlike describe_monitors it keeps the given order, so its text must not be
// used for the topology comparison. Without a primary no entry is marked.
std::string describe_monitors_marked(const std::vector<window_memory::MonitorKey>& monitors,
                                     const std::optional<window_memory::MonitorKey>& primary) {
    std::vector<std::string> texts;
    texts.reserve(monitors.size());
    for (const auto& m : monitors)
        texts.push_back(fmt::format("{}{}", primary && *primary == m ? "[主]" : "",
                                    window_memory::glue::describe_monitor(m)));
    return fmt::format("{}", fmt::join(texts, ", "));
}

namespace {

constexpr const char* kWatchdogTarget = "velmora_lib::close_watchdog";
// A topology change schedules two settle passes, 1.7 s and 6 s after it; a restore from minimised
// schedules a single one after 120 ms.
constexpr auto kTopologySettleFirst = std::chrono::milliseconds(1700);
constexpr auto kTopologySettleLast = std::chrono::milliseconds(6000);
constexpr auto kRestoreSettle = std::chrono::milliseconds(120);

namespace glue = window_memory::glue;
using window_memory::WindowMemoryState;

// Updates the window memory first and hands over to the size logic last. Without the memory state,
// or without a window under its label, the early returns skip the size logic as well. The state's
// lock is held only for short reads and writes and is released before every glue call.
void on_geometry_event(shell::App& app, const shell::WindowEvent& event) {
    auto state = app.states().try_get<WindowMemoryState>();
    if (!state) return;
    std::string label;
    {
        std::lock_guard lock(state->mutex);
        label = state->label;
    }
    shell::Window* window = app.window(label);
    if (!window) return;

    std::vector<window_memory::MonitorKey> monitors = glue::monitor_keys(app);
    // An empty monitor list is not a topology: it leaves last_topology as it was, so the next
    // non-empty list is still compared with the last real one.
    if (!monitors.empty()) {
        std::string topology = describe_monitors(monitors);
        bool changed = false;
        {
            std::lock_guard lock(state->mutex);
            // The first event finds no last_topology and only stores one; a change needs an
            // earlier text to differ from.
            if (state->last_topology && *state->last_topology != topology) {
                changed = true;
                state->topology_changed_at = WindowMemoryState::Clock::now();
            }
            state->last_topology = topology;
        }
        if (changed) {
            glue::log_event(
                app, fmt::format("[winpos] 显示器拓扑变化：[{}]；窗口此刻 {}",
                                 describe_monitors_marked(monitors, glue::primary_monitor_key(app)),
                                 glue::describe_window_state(*window)));
            glue::schedule_settle(app, kTopologySettleFirst, "显示器变化沉降后");
            glue::schedule_settle(app, kTopologySettleLast, "显示器变化沉降后");
        }
    }

    const bool minimized = window->is_minimized();
    const bool visible = window->is_visible();
    bool was_minimized = false;
    {
        std::lock_guard lock(state->mutex);
        was_minimized = state->was_minimized;
        // Stamped only on the step from normal to minimised, so further events while minimised do
        // not move the time forward.
        if (minimized && !was_minimized) state->minimized_at = WindowMemoryState::Clock::now();
        state->was_minimized = minimized;
    }
    // The event that ends the minimised state does not record a placement; it schedules a settle
    // pass instead. Placements are recorded here only for a visible window that was not minimised
    // at the previous event either.
    if (was_minimized && !minimized) {
        glue::log_event(
            app, fmt::format("[winpos] 从最小化恢复：{}", glue::describe_window_state(*window)));
        glue::schedule_settle(app, kRestoreSettle, "最小化恢复");
    } else if (!minimized && visible) {
        glue::record_placement(app, *window, "窗口移动/缩放");
    }

    // A plain move ends here, since it changes neither the logical size nor the scale.
    if (event.kind == shell::WindowEvent::Kind::Resized) {
        on_resized(app, *window);
    } else if (event.kind == shell::WindowEvent::Kind::ScaleFactorChanged) {
        on_scale_factor_changed(app, *window, event.scale_factor);
    }
}

// The thread is detached and cannot be cancelled, so it holds a bare pointer to the app, which
// must outlive the 5 s wait.
void start_close_watchdog(shell::App& app, std::uint64_t generation) {
    shell::App* owner = &app;
    std::thread([owner, generation] {
        std::this_thread::sleep_for(kCloseWatchdogDelay);
        // An older watchdog stands down when a newer request has raised the generation. With
        // requests at 0 s and 3 s, the first thread wakes at 5 s, sees generation 2 instead of 1
        // and leaves; the second decides at 8 s.
        if (close_generation != generation || close_acked) return;
        vl_core::log::error(kWatchdogTarget,
                            "[close-watchdog] 关闭请求发出后 {}s 内未收到前端 ack，判定 WebView "
                            "已无响应，强制退出进程。\\\n             "
                            "（若非用户主动关闭，请把本条日志连同 crash 目录一起反馈）",
                            kCloseWatchdogDelay.count());
        owner->exit(0);
    }).detach();
}

void on_close_requested(shell::App& app, const shell::WindowEvent& event) {
    event.prevent_close();
    app.emit("app:close-requested", nullptr);
    // The exchange returns the previous value, so only the first close request registers the
    // listener and repeated requests do not stack further ones.
    if (!close_ack_listening.exchange(true))
        app.listen("app:close-ack", [](const nlohmann::json&) { close_acked = true; });
    std::uint64_t generation = ++close_generation;
    close_acked = false;
    start_close_watchdog(app, generation);
}

}  // namespace

void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
    // The close handshake and the size baseline exist once for the whole program, so events of
    // other windows must not reach them.
    if (window.label() != "main") return;
    switch (event.kind) {
        case shell::WindowEvent::Kind::Resized:
        case shell::WindowEvent::Kind::Moved:
        case shell::WindowEvent::Kind::ScaleFactorChanged:
            on_geometry_event(app, event);
            break;
        case shell::WindowEvent::Kind::CloseRequested:
            on_close_requested(app, event);
            break;
        default:
            break;
    }
}

}  // namespace velmora::commands::window
