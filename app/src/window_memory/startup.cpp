// The start-up placement of the main window from the window memory.
#include "window_memory/startup.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/desktop_window.h"
#include "shell/context.h"
#include "window_memory/glue.h"
#include "window_memory/logic.h"
#include "window_memory/state.h"

namespace velmora::window_memory {

namespace fs = std::filesystem;

namespace {

// The first window configured as "main" decides. A minimum counts only when both width and height
// are set; one alone gives none.
std::optional<std::pair<double, double>> configured_min_size(const shell::App& app) {
    for (const shell::WindowConfig& w : app.context().windows) {
        if (w.label != "main") continue;
        if (w.min_width && w.min_height) return std::make_pair(*w.min_width, *w.min_height);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void restore_main_window_at_startup(shell::App& app, shell::Window& /*main*/) {
    std::optional<fs::path> folder;
    // Without a configuration folder the start goes on: memory_path stays empty, the memory starts
    // empty and the older files are not looked for.
    if (auto dir = app.app_config_dir()) folder = *dir;

    app.states().manage(std::make_shared<WindowMemoryState>());

    std::optional<fs::path> memory_path;
    Memory memory;
    if (folder) {
        memory_path = *folder / kMemoryFile;
        // `memory` is assigned only after a complete read, so a missing or refused file leaves it
        // empty with its clock at 0.
        if (auto text = glue::read_text_file(*memory_path))
            if (auto read = Memory::deserialize(*text)) memory = std::move(*read);
    }

    auto min_size = configured_min_size(app);
    // The state is filled in before the window is looked up, so it has its label, path and minimum
    // size even when there is no main window.
    if (auto state = app.states().try_get<WindowMemoryState>()) {
        std::lock_guard lock(state->mutex);
        state->label = "main";
        state->memory_path = memory_path;
        state->min_size = min_size;
        state->log_listener = nullptr;
    }

    shell::Window* window = app.window("main");
    if (!window) return;

    std::vector<MonitorKey> monitors = glue::monitor_keys(app);
    std::string key = logic::combo_key(monitors);
    std::optional<MonitorKey> primary = glue::primary_monitor_key(app);

    // An older version kept one placement for all monitor combinations; it
    // is taken over once, for the current combination, when the memory is
    // still empty and the placement lies on the primary monitor.
    bool took_over = false;
    if (memory.layouts.empty() && folder) {
        std::optional<std::string> legacy = glue::read_text_file(*folder / kLegacyMonitorFile);
        // The second file is tried only when the first cannot be read as text. A first file that
        // reads but does not parse ends the takeover.
        if (!legacy) legacy = glue::read_text_file(*folder / kLegacyPlacementFile);
        if (legacy) {
            if (auto placement = Placement::deserialize(*legacy)) {
                auto found = logic::find_monitor(placement->monitor, monitors);
                // Compares two live keys, so the old placement may have been matched by name alone
                // and still pass if that monitor is now the primary one.
                if (found && primary && *found == *primary) {
                    memory.remember(key, *placement);
                    took_over = true;
                }
            }
        }
    }

    std::optional<Placement> saved;
    // Copied out here because `memory` is moved into the state further down and must not be read
    // after that.
    if (auto it = memory.layouts.find(key); it != memory.layouts.end())
        saved = it->second.placement;

    bool minimized = window->is_minimized();

    if (auto state = app.states().try_get<WindowMemoryState>()) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(state->mutex);
            state->last_topology = commands::window::describe_monitors(monitors);
            state->was_minimized = minimized;
            state->memory = std::move(memory);
            // Raised together with the new memory under one lock, then handed to schedule_save,
            // whose task writes only if the generation is still this one. The lock is released
            // before that call and before log_event.
            generation = ++state->generation;
        }
        if (took_over) glue::schedule_save(app, generation);
    }

    glue::log_event(app, fmt::format("[winpos] 启动：显示器 [{}]；组合 {} 的记录：{}；窗口初始 {}",
                                     commands::window::describe_monitors_marked(monitors, primary),
                                     key, saved ? glue::describe_placement(*saved) : "无",
                                     glue::describe_window_state(*window)));
    if (!saved) return;

    // The combination key holds sizes only, so the record may name a monitor that is no longer
    // connected. Without a match the window stays where it is.
    auto target = logic::find_monitor(saved->monitor, monitors);
    if (!target) return;
    // The size is fitted first because the offsets are clamped against it. A saved 2000x1200 on a
    // 1920x1080 monitor with a 1920x1040 work area becomes 1920x1040; rel_x then becomes 0 and
    // rel_y is kept within -16 to 56.
    auto [w, h] = logic::fit_size(app.monitors(), *target, saved->w, saved->h);
    auto [x, y] = logic::place_position(*target, saved->rel_x, saved->rel_y, w, h);
    glue::apply_geometry(*window, x, y, w, h);
    // Maximised only after the geometry is set, so that the saved rectangle is the one the window
    // returns to when restored.
    if (saved->maximized) window->maximize();
    glue::log_event(
        app, fmt::format("[winpos] 启动：放回 {} ({},{}) {}x{}{}", glue::describe_monitor(*target),
                         x, y, w, h, saved->maximized ? " 最大化" : ""));
}

}  // namespace velmora::window_memory
