// Default size, logical-size baseline, DPI corrections and the fit to the
// work area of the main window.
#include "lib/desktop_window_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "lib/desktop_window.h"
#include "util/file_write.h"
#include "util/local_time.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "window_memory/glue.h"

namespace velmora::services::window_size {

// The outer minimum caps the size at 95 % of the monitor, and that cap wins over the inner lower
// bounds. A 1920x1080 monitor gives 1524 x 982.8 (0.91 H is just below H - 96 = 984); a 1280x720
// one gives 1216 x 684, because 1524 and 830 would not fit.
std::pair<double, double> default_window_size(double w, double h) {
    // fmin/fmax pass a NaN operand over, as the formula intends for H - 96.
    double width = std::fmin(std::fmin(0.95 * w, std::fmax(0.75 * w, 1524.0)), 1700.0);
    double height =
        std::fmin(std::fmin(0.95 * h, std::fmax(std::fmin(0.91 * h, h - 96.0), 830.0)), 1050.0);
    return {width, height};
}

}  // namespace velmora::services::window_size

namespace velmora::commands::window {

namespace fs = std::filesystem;

namespace {

bool finite_positive(double v) {
    return std::isfinite(v) && v > 0;
}

// The range is checked before the cast, since converting an out-of-range double to an unsigned
// integer is undefined. The negated comparison also catches NaN, and a product that overflowed to
// infinity ends at the upper limit.
std::uint32_t to_physical(double value, double scale) {
    if (!finite_positive(value)) return 1;
    double v = std::round(value * scale);
    if (!(v >= 1)) return 1;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Drops the reason when there is no configuration folder; write_logical_size_baseline asks for the
// folder itself because it logs that reason.
std::optional<fs::path> baseline_file(shell::App& app) {
    auto dir = app.app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / kLogicalSizeFile;
}

// Logs the refusal of a size request as "{line}: {why}" (the window
// manager answers later than the step that asked).
shell::WindowOutcome warn_if_refused(std::string_view line) {
    // The line is copied into the callback, because the string behind the view may be gone when
    // the answer arrives.
    return [line = std::string(line)](std::expected<void, std::string> done) {
        if (!done) vl_core::log::warn(kLogTarget, "{}: {}", line, done.error());
    };
}

// The sum is formed in 64 bits and then clamped, so a large frame cannot wrap the outer size round
// to a small one.
std::uint32_t saturating_add(std::uint32_t a, std::int64_t b) {
    std::int64_t sum = static_cast<std::int64_t>(a) + b;
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(sum, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The accessors do not lock by themselves: a caller takes this lock, copies or replaces the
// baseline and lets go before any window or file operation.
std::mutex& logical_size_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<LogicalSize>& logical_size_baseline() {
    static std::optional<LogicalSize> baseline;
    return baseline;
}

// The primary monitor stands in only when the current one is unknown. A current monitor with an
// unusable factor gives none rather than another monitor's factor.
std::optional<double> monitor_scale_factor(shell::App& app, const shell::Window& window) {
    auto monitor = window.current_monitor();
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor || !finite_positive(monitor->scale_factor)) return std::nullopt;
    return monitor->scale_factor;
}

// Does not check `scale`; callers pass the result of monitor_scale_factor, which is finite and
// positive. An inner width of 1905 at 1.25 gives 1524.
std::optional<LogicalSize> logical_inner_size(const shell::Window& window, double scale) {
    shell::PhysicalSize inner = window.inner_size();
    if (inner.width == 0 || inner.height == 0) return std::nullopt;
    return LogicalSize{inner.width / scale, inner.height / scale};
}

shell::PhysicalSize logical_to_physical(double width, double height, double scale) {
    if (!finite_positive(scale)) scale = 1.0;
    return {to_physical(width, scale), to_physical(height, scale)};
}

// A dimension that is not finite, or whose baseline is not finite and positive, never counts as
// different. The 2 % tolerance absorbs rounding to whole pixels: against a baseline of 1524 the
// limit is 30.48, so 1550 passes as equal and 1560 does not.
bool size_differs(double width, double height, double baseline_width, double baseline_height) {
    bool wide = std::isfinite(width) && finite_positive(baseline_width) &&
                std::fabs(width - baseline_width) > 0.02 * baseline_width;
    bool high = std::isfinite(height) && finite_positive(baseline_height) &&
                std::fabs(height - baseline_height) > 0.02 * baseline_height;
    return wide || high;
}

bool is_plausible_logical_size(double width, double height) {
    return std::isfinite(width) && std::isfinite(height) && width >= kMinLogicalWidth &&
           height >= kMinLogicalHeight;
}

std::optional<LogicalSize> read_logical_size_baseline(shell::App& app) {
    auto path = baseline_file(app);
    if (!path) return std::nullopt;
    auto text = window_memory::glue::read_text_file(*path);
    if (!text) return std::nullopt;
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
    // treats like a missing file.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto width = j.find("width");
    auto height = j.find("height");
    if (width == j.end() || height == j.end() || !width->is_number() || !height->is_number())
        return std::nullopt;
    double w = width->get<double>(), h = height->get<double>();
    // The same test guards the recording in on_resized, so a file holding a tiny size is not
    // applied at start-up.
    if (!is_plausible_logical_size(w, h)) {
        vl_core::log::warn(kLogTarget,
                           "[window] 基准存档 {}x{} 低于窗口最小尺寸，判定为历史版本写坏的垃圾值，"
                           "本次忽略并按存档物理尺寸走（下次 resize 会重建基准）",
                           w, h);
        return std::nullopt;
    }
    return LogicalSize{w, h};
}

// Every failure ends in the log and nowhere else: the caller is not told, and the in-memory
// baseline stays in force for this run.
void write_logical_size_baseline(shell::App& app, double width, double height) {
    auto fail = [](const std::string& why) {
        vl_core::log::warn(
            kLogTarget, "[window] 逻辑尺寸基准写盘失败（下次启动将退回存档的物理尺寸）: {}", why);
    };
    auto dir = app.app_config_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    // The folder may not exist yet on a first run, and the file is placed directly in it.
    util::create_private_dirs(*dir, ec);
    if (ec) return fail(fmt::format("{}: {}", dir->string(), ec.message()));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["width"] = width;
    j["height"] = height;
    std::string text = j.dump();
    fs::path path = *dir / kLogicalSizeFile;
    if (auto written = util::replace_file(path, text); !written) fail(written.error().display());
}

// The lock covers only the assignment, so other users of the baseline do not wait for the disk.
void set_logical_size_baseline(shell::App& app, double width, double height) {
    {
        std::lock_guard lock(logical_size_lock());
        logical_size_baseline() = LogicalSize{width, height};
    }
    write_logical_size_baseline(app, width, height);
}

// Works on the outer size, frame included, in physical pixels. The steps build on each other:
// choose the area, replace a degenerate size, cut the size to the area, then place it. Maximised
// and full-screen windows are left alone, as their geometry is not their own.
void fit_to_work_area(shell::App& app, shell::Window& window, bool centre) {
    if (window.is_maximized() || window.is_fullscreen()) return;
    auto monitor = window.current_monitor();
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor) return;
    std::int64_t ax = monitor->work_x, ay = monitor->work_y;
    std::int64_t aw = monitor->work_width, ah = monitor->work_height;
    // An empty work area is taken as unknown, and the full monitor rectangle is used in its place.
    if (aw == 0 || ah == 0) {
        ax = monitor->x;
        ay = monitor->y;
        aw = monitor->width;
        ah = monitor->height;
    }

    shell::PhysicalSize outer = window.outer_size();
    shell::PhysicalSize inner = window.inner_size();
    shell::PhysicalPosition pos = window.outer_position();
    // The frame is needed because sizes are read and limited as outer sizes but requested as inner
    // ones. The subtraction is signed and floored at 0, so an inner size reported larger than the
    // outer cannot wrap.
    std::int64_t frame_w = std::max<std::int64_t>(std::int64_t(outer.width) - inner.width, 0);
    std::int64_t frame_h = std::max<std::int64_t>(std::int64_t(outer.height) - inner.height, 0);
    double scale = monitor->scale_factor;

    std::uint32_t outer_w = outer.width, outer_h = outer.height;
    if (!window.is_minimized() && finite_positive(scale)) {
        double lw = outer.width / scale, lh = outer.height / scale;
        auto [dw, dh] = services::window_size::default_window_size(aw / scale, ah / scale);
        // Each limit is the smaller of the configured minimum and the monitor's default, so a
        // small monitor's own default is not judged degenerate. An area of 1000x600 logical pixels
        // has the default 950x570, and only a window below that is reset, not one below 1080x640.
        bool degenerate = std::isinf(lw) || std::isinf(lh) ||
                          lh < std::fmin(dh, kMinLogicalHeight) ||
                          lw < std::fmin(dw, kMinLogicalWidth);
        if (degenerate) {
            shell::PhysicalSize reset = logical_to_physical(dw, dh, scale);
            outer_w = saturating_add(reset.width, frame_w);
            outer_h = saturating_add(reset.height, frame_h);
            // The old position belonged to the shrunken window, so a reset is centred whatever the
            // caller asked for.
            centre = true;
            vl_core::log::warn(
                kLogTarget,
                "[window] 窗口几何已退化（逻辑 {}x{}，低于可用下限），重置为本屏默认尺寸 "
                "{}x{} 并居中（外框 {}x{}，缩放 {}）",
                lw, lh, dw, dh, outer_w, outer_h, scale);
        }
    }

    // With the area at least 1 and w and h no larger than it, the upper bounds of the clamps below
    // never drop under the lower ones, which std::clamp requires.
    aw = std::max<std::int64_t>(aw, 1);
    ah = std::max<std::int64_t>(ah, 1);
    std::int64_t w = std::max<std::int64_t>(std::min<std::int64_t>(outer_w, aw), 1);
    std::int64_t h = std::max<std::int64_t>(std::min<std::int64_t>(outer_h, ah), 1);
    // In an area from 0 to 1920, a window 1524 wide at x = 500 may start at 396 at most and is
    // moved there; centred, it starts at 198.
    std::int64_t x = centre ? ax + (aw - w) / 2 : std::clamp<std::int64_t>(pos.x, ax, ax + aw - w);
    std::int64_t y = centre ? ay + (ah - h) / 2 : std::clamp<std::int64_t>(pos.y, ay, ay + ah - h);

    bool moved = x != pos.x || y != pos.y;
    bool resized = w != outer.width || h != outer.height;
    // A window that already fits gets no request and no log line, so repeated calls do not cause
    // new move or resize events.
    if (!moved && !resized) return;
    if (moved)
        window.set_outer_position({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
    if (resized)
        window.set_inner_size({static_cast<std::uint32_t>(std::max<std::int64_t>(w - frame_w, 1)),
                               static_cast<std::uint32_t>(std::max<std::int64_t>(h - frame_h, 1))});
    vl_core::log::info(
        kLogTarget, "[window] 几何已按工作区校正: {}x{}@({},{}) → {}x{}@({},{})，屏 {}",
        outer.width, outer.height, pos.x, pos.y, w, h, x, y, monitor->name.value_or("<未命名>"));
}

// Compares with the file, not with the in-memory baseline, which it leaves untouched. If 1524 was
// saved at scale 1.25 and the window comes back 1905 pixels wide at scale 1.0, the measured 1905
// is more than 2 % off and 1524 pixels are requested. Anything unknown leaves the window as it is.
void apply_startup_size(shell::App& app, shell::Window& window) {
    auto baseline = read_logical_size_baseline(app);
    if (!baseline) return;
    auto scale = monitor_scale_factor(app, window);
    if (!scale) return;
    auto measured = logical_inner_size(window, *scale);
    if (!measured) return;
    auto [lw, lh] = *measured;
    auto [bw, bh] = *baseline;
    if (!size_differs(lw, lh, bw, bh)) return;
    shell::PhysicalSize physical = logical_to_physical(bw, bh, *scale);
    vl_core::log::info(
        kLogTarget,
        "[window] 存档物理尺寸与逻辑尺寸基准不符（上次退出时的缩放与现在不同）: 逻辑 "
        "{}x{} → {}x{}，按实时缩放 {} 下发物理 {}x{}",
        lw, lh, bw, bh, *scale, physical.width, physical.height);
    window.set_inner_size(physical, warn_if_refused("[window] 启动期跨 DPI 校正下发尺寸失败"));
}

void correct_cross_dpi(shell::App& app, shell::Window& window, bool startup) {
    std::optional<LogicalSize> baseline;
    {
        // Copied out so that the lock is not held during the window calls below.
        std::lock_guard lock(logical_size_lock());
        baseline = logical_size_baseline();
    }
    if (baseline) {
        if (window.is_maximized() || window.is_fullscreen()) {
            // A size set now would not be the one of the normal window. The flag makes on_resized
            // call this method again once the window is back to normal; the fit is skipped until
            // then too.
            pending_dpi_fix = true;
            vl_core::log::info(
                kLogTarget,
                "[window] 当前为最大化 / 全屏，跨 DPI 校正挂起，等还原成普通窗口后补做");
            return;
        }
        auto scale = monitor_scale_factor(app, window);
        if (!scale) return;
        auto [bw, bh] = *baseline;
        auto measured = logical_inner_size(window, *scale);
        // A size that cannot be measured, with a dimension of 0, counts as wrong, so the baseline
        // is applied in that case as well.
        if (!measured || size_differs(measured->first, measured->second, bw, bh)) {
            if (measured)
                vl_core::log::info(kLogTarget,
                                   "[window] 跨 DPI 漂移校正: 逻辑 {}x{} → {}x{}（实时缩放 {}）",
                                   measured->first, measured->second, bw, bh, *scale);
            window.set_inner_size(logical_to_physical(bw, bh, *scale),
                                  warn_if_refused("[window] 跨 DPI 校正下发尺寸失败"));
        }
    }
    fit_to_work_area(app, window, startup);
}

void apply_logical_size(shell::App& app, std::string_view reason) {
    shell::Window* main = app.window("main");
    if (!main) return;
    vl_core::log::debug(kLogTarget, "[window] 按逻辑尺寸基准校正（{}）", reason);
    correct_cross_dpi(app, *main, false);
}

namespace {

constexpr double kMinScale = 0.1;

// Runs `work` on the main thread after `delay_ms`, off a thread that only sleeps.
void after(std::uint32_t delay_ms, std::function<void()> work) {
    // There is no way to cancel the work, so callers whose work can become outdated capture a
    // generation and compare it when the work runs.
    std::thread([delay_ms, work = std::move(work)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        shell::App::run_on_main(std::move(work));
    }).detach();
}

// The width is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is undefined.
// Sizes from logical_to_physical are at least 1x1, so a packed request is never 0, the value that
// means nothing is pending.
std::uint64_t pack_size(shell::PhysicalSize size) {
    return std::uint64_t{size.width} << 32 | size.height;
}

// Sets the deadline anew from the present moment, so overlapping causes extend the quiet time
// instead of adding up.
void quiet_resizes() {
    resize_suppressed_until = util::now_millis() + kResizeQuietMs;
}

}  // namespace

void on_scale_factor_changed(shell::App& app, shell::Window& /*window*/, double scale) {
    // Must start at once: the resizes that come with a scale change would otherwise overwrite the
    // baseline that the correction is about to re-apply. The 2000 ms outlast the 400 ms delay and
    // leave 1600 ms for the correction's own resize.
    quiet_resizes();
    std::uint64_t generation = ++dpi_generation;
    vl_core::log::info(kLogTarget, "[window] 缩放变为 {}，{}ms 后校正几何（第 {} 代）", scale,
                       kDpiCorrectionDelayMs, generation);
    shell::App* owner = &app;
    after(kDpiCorrectionDelayMs, [owner, generation] {
        // Of several changes less than 400 ms apart, only the last one corrects the geometry. The
        // window is looked up afresh because it may have gone during the wait.
        if (dpi_generation != generation) return;
        if (shell::Window* main = owner->window("main")) correct_cross_dpi(*owner, *main, false);
    });
}

void on_resized(shell::App& app, shell::Window& window) {
    // Looked at before the quiet check, because the resize that a reset waits for arrives within
    // the quiet time and would be dropped there. A different size leaves the request pending.
    if (std::uint64_t wanted = pending_reset_size.load()) {
        shell::PhysicalSize size = window.inner_size();
        // After the deadline the request is forgotten, so a user who later happens to choose that
        // very size does not see the window jump to the centre. The event then goes on as an
        // ordinary resize.
        if (util::now_millis() >= resize_suppressed_until) {
            pending_reset_size = 0;
        } else if (pack_size(size) == wanted) {
            pending_reset_size = 0;
            fit_to_work_area(app, window, true);
            return;
        }
    }
    if (util::now_millis() < resize_suppressed_until) return;
    // These states have sizes that are not the user's choice for the normal window and must not
    // become the baseline. Standing before the next check, this also keeps a put-off correction
    // waiting until the window is normal.
    if (window.is_maximized() || window.is_fullscreen() || window.is_minimized() ||
        !window.is_visible())
        return;
    // The exchange takes the flag and clears it in one step. The quiet time starts before the
    // correction so that its resize is not recorded, and the return keeps the present, uncorrected
    // size from replacing the baseline being re-applied.
    if (pending_dpi_fix.exchange(false)) {
        quiet_resizes();
        vl_core::log::info(kLogTarget, "[window] 窗口已还原成普通窗口，补做先前挂起的跨 DPI 校正");
        correct_cross_dpi(app, window, false);
        return;
    }
    auto scale = monitor_scale_factor(app, window);
    if (!scale) return;
    auto measured = logical_inner_size(window, *scale);
    if (!measured) return;
    auto [lw, lh] = *measured;
    if (!is_plausible_logical_size(lw, lh)) {
        vl_core::log::warn(kLogTarget,
                           "[window] 忽略异常 Resized：实测逻辑 {}x{} 低于窗口最小尺寸（实时缩放 "
                           "{}），不记入基准",
                           lw, lh, *scale);
        return;
    }
    {
        // Memory is updated at once and the file later, so a scale change in between already works
        // with the newest size.
        std::lock_guard lock(logical_size_lock());
        logical_size_baseline() = *measured;
    }
    std::uint64_t generation = ++baseline_generation;
    shell::App* owner = &app;
    after(kBaselineWriteDelayMs, [owner, generation] {
        // While the user drags an edge, each recorded resize raises the generation, and only the
        // write scheduled by the last one goes through.
        if (baseline_generation != generation) return;
        std::optional<LogicalSize> baseline;
        {
            std::lock_guard lock(logical_size_lock());
            // The baseline is read at the time of writing, not captured with the event. If a reset
            // has replaced it during the 1.2 s, the file gets the reset size and not the older
            // one.
            baseline = logical_size_baseline();
        }
        if (baseline) write_logical_size_baseline(*owner, baseline->first, baseline->second);
    });
}

// Both errors return before the baseline is touched, though a maximised window may already have
// been restored when the monitor turns out to be unknown.
std::expected<void, std::string> reset_window_size(shell::App& app) {
    shell::Window* main = app.window("main");
    if (!main) return std::unexpected(std::string("找不到主窗口"));
    if (main->is_maximized()) main->unmaximize();
    auto monitor = main->current_monitor();
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor) return std::unexpected(std::string("取不到显示器信息"));
    // Keeps the divisions below away from zero; a NaN factor fails the comparison and becomes 0.1
    // too.
    double scale = monitor->scale_factor > kMinScale ? monitor->scale_factor : kMinScale;
    // The default is taken from the full monitor size, and fit_to_work_area cuts it down if
    // needed. At scale 1.5 a 2560x1440 monitor gives 1524 x 864 logical, requested as 2286x1296
    // pixels.
    auto [dw, dh] =
        services::window_size::default_window_size(monitor->width / scale, monitor->height / scale);
    set_logical_size_baseline(app, dw, dh);
    // Has to precede the size request, so that its Resized event is kept out of the baseline; it
    // also sets the time limit for pending_reset_size.
    quiet_resizes();
    shell::PhysicalSize wanted = logical_to_physical(dw, dh, scale);
    main->set_inner_size(wanted);
    // A shown window may take the size only later; centring the old size
    // would leave the new one off centre.
    shell::PhysicalSize now = main->inner_size();
    // Nothing stays pending when the window took the size immediately. Otherwise the fit below
    // centres the size it has now, and on_resized centres it again when the requested one arrives.
    pending_reset_size =
        now.width == wanted.width && now.height == wanted.height ? 0 : pack_size(wanted);
    fit_to_work_area(app, *main, true);
    window_memory::glue::record_main_window_placement(app, "恢复默认大小");
    return {};
}

}  // namespace velmora::commands::window
