// The main window's size in logical terms: the default size for a monitor,
// the logical-size baseline (the last sane logical inner size, in memory and
// in .window-logical-size.json) that is re-applied when the scale factor
// differs from the one the size was taken under, and the fit of the window
// into the work area of its monitor. Window operations: main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.h"
#include "shell/window.h"

namespace velmora::services::window_size {

// The default main-window size (logical) for a monitor of (width, height)
// logical pixels: width = min(0.95 W, max(0.75 W, 1524), 1700), height =
// min(0.95 H, max(min(0.91 H, H - 96), 830), 1050). A NaN operand of a
// min or max is passed over.
std::pair<double, double> default_window_size(double width, double height);

}  // namespace velmora::services::window_size

namespace velmora::commands::window {

// The log target of the "[window]" lines.
inline constexpr const char* kLogTarget = "velmora_lib::commands::window";
inline constexpr const char* kLogicalSizeFile = ".window-logical-size.json";

// The main window's configured minimum, below which a logical size is taken
// for garbage.
inline constexpr double kMinLogicalWidth = 1080;
inline constexpr double kMinLogicalHeight = 640;

// Set when a DPI correction was put off because the window was maximised or
// full screen; the first resize in the normal state performs it.
inline std::atomic<bool> pending_dpi_fix{false};

// The physical inner size (width << 32 | height) that reset_window_size asked
// for and that the window had not taken yet when it was centred: the desktop
// carries out a resize of a shown window later, so the window is centred
// again by the Resized event that brings this size. 0: nothing pending.
inline std::atomic<std::uint64_t> pending_reset_size{0};

// The in-memory logical-size baseline and its lock.
using LogicalSize = std::pair<double, double>;
std::mutex& logical_size_lock();
// Guarded by logical_size_lock().
std::optional<LogicalSize>& logical_size_baseline();

// The scale factor of the window's current monitor, else of the primary
// monitor; none when neither is known or the factor is not finite and positive.
std::optional<double> monitor_scale_factor(shell::App& app, const shell::Window& window);
// The inner size divided by `scale`; none when a dimension is 0.
std::optional<LogicalSize> logical_inner_size(const shell::Window& window, double scale);
// Logical to physical pixels, rounded half away from zero, within [1, 2^32 - 1];
// a scale or value that is not finite and positive counts as 1.0 or gives 1.
shell::PhysicalSize logical_to_physical(double width, double height, double scale);
// The measured size is more than 2 % off the baseline in either dimension.
bool size_differs(double width, double height, double baseline_width, double baseline_height);
// Both finite, width >= 1080 and height >= 640.
bool is_plausible_logical_size(double width, double height);

// The saved baseline; none when the file is missing, unreadable or holds no
// numbers "width" and "height", and (with a warn line) when it is implausible.
std::optional<LogicalSize> read_logical_size_baseline(shell::App& app);
// Writes the file (creating the configuration folder); a failure is logged.
void write_logical_size_baseline(shell::App& app, double width, double height);
// Sets the in-memory baseline, then writes the file.
void set_logical_size_baseline(shell::App& app, double width, double height);

// Keeps the window inside the work area of its monitor (centred when
// `centre`, else moved in by the least), and gives a window that has
// shrunk below usable size the monitor's default size, centred.
void fit_to_work_area(shell::App& app, shell::Window& window, bool centre);

// Re-applies the saved baseline when the window's logical size differs from
// it by more than 2 % (the scale changed since the size was stored).
void apply_startup_size(shell::App& app, shell::Window& window);

// Re-applies the in-memory baseline under the current scale (put off while
// the window is maximised or full screen), then fits the window into the
// work area, centred when `startup`. Without an in-memory baseline only the
// fit is done.
void correct_cross_dpi(shell::App& app, shell::Window& window, bool startup);

// Looks up the main window and brings it to the in-memory baseline through
// correct_cross_dpi; `reason` names the caller in the log.
void apply_logical_size(shell::App& app, std::string_view reason);

// Raised by every scale-factor change and by every baseline update taken
// from a resize: a delayed correction or baseline write runs only while its
// generation is still the current one.
inline std::atomic<std::uint64_t> dpi_generation{0};
inline std::atomic<std::uint64_t> baseline_generation{0};

// How long after a scale change the geometry is corrected, and after the
// last resize the baseline file is written.
inline constexpr std::uint32_t kDpiCorrectionDelayMs = 400;
inline constexpr std::uint32_t kBaselineWriteDelayMs = 1200;
// How long the program's own resizes are kept out of the baseline.
inline constexpr std::uint64_t kResizeQuietMs = 2000;

// The main window's scale factor changed to `scale`: resizes are kept out
// of the baseline for 2 s, and 400 ms later (unless another change came)
// the in-memory baseline is re-applied. Main thread.
void on_scale_factor_changed(shell::App& app, shell::Window& window, double scale);

// The main window was resized: the window is centred when the size a reset
// asked for has come (within the 2 s of the reset), a put-off DPI correction
// is done now, or a plausible logical size becomes the baseline (written
// 1.2 s after the last of a burst). Nothing for the program's own resizes, nor while the window
// is maximised, full screen, minimised or hidden. Main thread.
void on_resized(shell::App& app, shell::Window& window);

// The main window back at the default size of its monitor, centred in the
// work area, with that size as the baseline; "找不到主窗口" or
// "取不到显示器信息". Main thread.
std::expected<void, std::string> reset_window_size(shell::App& app);

}  // namespace velmora::commands::window
