// The window memory's operations on the shell: monitors as keys, putting the
// window at a place, the log texts, the delayed save, and calling the main
// window back to the user. Main thread, except schedule_save's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/window.h"
#include "window_memory/records.h"

namespace velmora::window_memory::glue {

// The log target of every "[winpos]" line.
inline constexpr const char* kLogTarget = "velmora_lib::window_memory::glue";

// The available monitors as keys, in the shell's order.
std::vector<MonitorKey> monitor_keys(shell::App& app);
// The primary monitor as a key; none when the shell reports none.
std::optional<MonitorKey> primary_monitor_key(shell::App& app);

// Puts the window's outer top-left corner at (x, y) and makes its outer size
// (w, h): the frame the window manager draws (outer minus inner size, as far
// as it is known now) is taken off the inner size set. The position is set
// before and after the resize, since a resize may move the window.
void apply_geometry(shell::Window& window, std::int32_t x, std::int32_t y, std::uint32_t w,
                    std::uint32_t h);

// "{name}@({x},{y}) {w}x{h}", "?" for a monitor without a name.
std::string describe_monitor(const MonitorKey& monitor);
// "屏 {monitor} 偏移({rel_x},{rel_y}) {w}x{h}" and " 最大化" when maximised.
std::string describe_placement(const Placement& placement);
// "pos=({x},{y}) size={w}x{h} 屏={monitor or 无} visible= min= max=".
std::string describe_window_state(const shell::Window& window);

// Logs the text (info, kLogTarget), then hands it to the state's log
// listener when one is set (outside the state's lock).
void log_event(shell::App& app, std::string_view text);

// Starts a task that waits 800 ms and then, when the state's generation is
// still `generation`, writes the memory to its file (through a temporary
// file beside it, so the file is never half-written). Returns at once; the
// state's pending_saves counts the task until it is over.
void schedule_save(shell::App& app, std::uint64_t generation);

// Puts the window back on its remembered monitor and place for the current
// combination of monitors, or centred on the primary monitor when the
// combination has no usable slot; nothing when it already stands there.
// True when it moved the window.
bool restore_window_geometry(shell::App& app, shell::Window& window, std::string_view reason);

// Records where the window stands now as the slot of the current
// combination of monitors, unless it is hidden or minimised, settle tasks
// are pending, the monitors changed less than 1.5 s ago, nothing changed,
// or it moved to another monitor less than 30 s after a monitor change.
// A written slot is saved by schedule_save.
void record_placement(shell::App& app, shell::Window& window, std::string_view reason);
// record_placement of the window labelled "main"; nothing without one.
void record_main_window_placement(shell::App& app, std::string_view reason);

// Counts a settle task as pending and starts it: after `delay` it runs on
// the main thread, brings back a window the desktop minimised when its
// monitor went away ("显示器变化沉降后"), then restores the geometry of a
// shown window or records its placement.
void schedule_settle(shell::App& app, std::chrono::milliseconds delay, std::string reason);

// Calls the main window back: logs its state, restores its geometry unless
// it is minimised, then unminimises, shows and focuses it. Nothing without a
// main window.
void show_main_window(shell::App& app, std::string_view reason);

// The file's text when it exists and is UTF-8; none otherwise.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace velmora::window_memory::glue
