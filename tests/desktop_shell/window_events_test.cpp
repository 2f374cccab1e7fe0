// The main window's events on a scripted shell: the close handshake and its
// watchdog, monitor changes and the return from the minimised state, the
// size logic around scale changes, and the reset to the default size.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_shell.h"
#include "lib/desktop_window.h"
#include "lib/desktop_window_size.h"
#include "util/local_time.h"
#include "window_memory/glue.h"
#include "window_memory/state.h"

using fake_shell::FakeApp;
using fake_shell::FakeWindow;
using fake_shell::monitor;
using velmora::shell::WindowEvent;
using velmora::window_memory::WindowMemoryState;
namespace cw = velmora::commands::window;
using Kind = WindowEvent::Kind;
using namespace std::chrono_literals;

namespace {

// Runs the window code on a fake app with one 1920x1080 monitor and a main window of 1600x900 at
// 100,100. The size logic keeps its state in namespace-level variables, so SetUp has to clear them
// for each test.
class MainWindowEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = std::make_shared<WindowMemoryState>();
        state_->label = "main";
        // Copies each log line into log_ under a mutex that logged() takes as well.
        state_->log_listener = [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        };
        app_.states().manage(state_);
        app_.monitor_list = {monitor("DP-1", 0, 0, 1920, 1080)};
        main_ = &app_.add_window("main");
        main_->position = {100, 100};
        main_->inner = {1600, 900};
        {
            // The baseline outlives a test, so a size left by an earlier one would change what the
            // next one corrects. The block frees the lock before the rest of the setup.
            std::lock_guard lock(cw::logical_size_lock());
            cw::logical_size_baseline().reset();
        }
        // Zero lies in the past and so means no quiet time. The two lines below drop a correction
        // or reset that an earlier test left waiting.
        cw::resize_suppressed_until = 0;
        cw::pending_dpi_fix = false;
        cw::pending_reset_size = 0;
        // Each test's shell is a new one; the listener belongs on it.
        cw::close_ack_listening = false;
    }

    // Counts by the start of the line, so the variable rest, such as the list of monitors, need
    // not be known.
    std::size_t logged(std::string_view start) {
        std::lock_guard lock(log_mutex_);
        std::size_t n = 0;
        for (const auto& l : log_)
            if (l.starts_with(start)) ++n;
        return n;
    }

    // Hands the event to the handler directly, so its immediate effects are visible on return.
    // What is delayed still needs pump_until.
    void send(Kind kind, double scale = 1.0) {
        WindowEvent e{kind};
        e.scale_factor = scale;
        cw::on_window_event(app_, *main_, e);
    }

    FakeApp app_;
    std::shared_ptr<WindowMemoryState> state_;
    FakeWindow* main_ = nullptr;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace

// Covers a close of another window, which goes through, and one of the main window, which is
// prevented and announced with a null payload.
TEST_F(MainWindowEvents, ACloseIsHeldBackAndAnnouncedAndOtherWindowsAreLeftAlone) {
    FakeWindow& quick_add = app_.add_window("quick-add");
    WindowEvent other{Kind::CloseRequested};
    cw::on_window_event(app_, quick_add, other);
    EXPECT_FALSE(other.close_prevented());
    EXPECT_EQ(app_.emitted("app:close-requested"), 0u);

    WindowEvent close{Kind::CloseRequested};
    cw::on_window_event(app_, *main_, close);
    EXPECT_TRUE(close.close_prevented());
    ASSERT_EQ(app_.emitted("app:close-requested"), 1u);
    EXPECT_TRUE(app_.recorded().all().back().payload.is_null());
    // The acknowledgement keeps the process alive past the watchdog's time.
    EXPECT_EQ(app_.listeners_of("app:close-ack"), 1u);
    // An arbitrary payload does, since the arrival of the event is what counts.
    app_.page_emits("app:close-ack", {{"anything", 1}});
    // Waits half a second beyond the watchdog's delay, so an exit that had not been called off
    // would have been seen.
    std::this_thread::sleep_for(cw::kCloseWatchdogDelay + 500ms);
    EXPECT_EQ(app_.exits, 0);
}

// The second request comes 3 s after the first and must restart the wait. With a delay of 5 s the
// exit is due about 8 s after the first request; an exit at 5 s would be just 2 s after the second
// and fail the check.
TEST_F(MainWindowEvents, WithoutAnAnswerTheLatestRequestEndsTheProcessFiveSecondsLater) {
    send(Kind::CloseRequested);
    std::this_thread::sleep_for(3s);
    // Taken before the second request is sent, so the measured time cannot come out shorter than
    // the real wait.
    auto second = std::chrono::steady_clock::now();
    send(Kind::CloseRequested);
    EXPECT_EQ(app_.emitted("app:close-requested"), 2u);
    EXPECT_EQ(app_.listeners_of("app:close-ack"), 1u);  // registered once
    ASSERT_TRUE(fake_shell::pump_until([this] { return app_.exits > 0; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - second, cw::kCloseWatchdogDelay);
    EXPECT_EQ(app_.exit_code, 0);
    // Leaves time for a leftover timer of the first request to show itself as a second exit.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app_.exits, 1);
}

TEST_F(MainWindowEvents, AMonitorChangeIsLoggedOnceAndSettlesLater) {
    send(Kind::Moved);  // the first observation is no change
    app_.monitor_list.push_back(monitor("HDMI-1", 1920, 0, 2560, 1440));
    send(Kind::Moved);
    send(Kind::Moved);
    // Two events follow the new monitor, but the second finds the same set of monitors and logs
    // nothing.
    EXPECT_EQ(logged("[winpos] 显示器拓扑变化：["), 1u);
    {
        std::lock_guard lock(state_->mutex);
        // One change queues two delayed settles, and the repeated event adds none.
        EXPECT_EQ(state_->pending_settles, 2);
        // Moves meanwhile are not recorded.
        EXPECT_FALSE(state_->memory.layouts.contains("1920x1080+2560x1440"));
    }
    // The window stands on the primary monitor already; the last settle
    // (6 s) records it for the new combination.
    ASSERT_TRUE(fake_shell::pump_until([this] {
        // Locked afresh for each poll, so the settles can take the mutex in between.
        std::lock_guard lock(state_->mutex);
        return state_->pending_settles == 0;
    }));
    std::lock_guard lock(state_->mutex);
    // A layout's key joins the monitor sizes with "+".
    EXPECT_TRUE(state_->memory.layouts.contains("1920x1080+2560x1440"));
}

TEST_F(MainWindowEvents, AWindowBackFromTheTaskbarIsCheckedSoonAfter) {
    send(Kind::Moved);
    main_->minimized = true;
    // Minimising reaches the handler as a resize, and the window's own state tells it apart from a
    // real one.
    send(Kind::Resized);
    {
        std::lock_guard lock(state_->mutex);
        EXPECT_TRUE(state_->was_minimized);
        EXPECT_TRUE(state_->minimized_at);
    }
    main_->minimized = false;
    send(Kind::Resized);
    EXPECT_EQ(logged("[winpos] 从最小化恢复："), 1u);
    // Waits until the check queued by the return has run, so it does not outlast the test.
    ASSERT_TRUE(fake_shell::pump_until([this] {
        std::lock_guard lock(state_->mutex);
        return state_->pending_settles == 0;
    }));
}

TEST_F(MainWindowEvents, ResizesBuildTheBaselineOutsideTheQuietTimeAndWriteItOnce) {
    const auto file = app_.config_dir() / cw::kLogicalSizeFile;
    // Returns a copy made under the lock, so the comparisons need not hold it.
    auto baseline = [] {
        std::lock_guard lock(cw::logical_size_lock());
        return cw::logical_size_baseline();
    };
    // 1.9 s after a scale change the program's own resize is ignored ...
    cw::resize_suppressed_until = velmora::util::now_millis() + 100;
    main_->inner = {1500, 800};
    send(Kind::Resized);
    EXPECT_FALSE(baseline());
    // ... 2.1 s after it the resize is the user's.
    cw::resize_suppressed_until = velmora::util::now_millis() - 100;
    send(Kind::Resized);
    EXPECT_EQ(baseline(), (cw::LogicalSize{1500, 800}));
    // Too small for the window: not taken.
    main_->inner = {900, 500};
    send(Kind::Resized);
    EXPECT_EQ(baseline(), (cw::LogicalSize{1500, 800}));
    // A drag: the file follows the last size, 1.2 s after it.
    for (unsigned w = 1400; w <= 1450; w += 10) {
        main_->inner = {w, 800};
        send(Kind::Resized);
    }
    std::string text;
    ASSERT_TRUE(fake_shell::pump_until([&] {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The closing brace shows that the file has been written to its end, so a half-written one
        // is read again.
        return text.ends_with("}");
    }));
    EXPECT_EQ(text, R"({"width":1450.0,"height":800.0})");
}

TEST_F(MainWindowEvents, QuickScaleChangesCorrectOnceAndAMaximisedWindowWaits) {
    {
        std::lock_guard lock(cw::logical_size_lock());
        // The correction aims at this logical size: 1400x800 at scale 2 is 2800x1600 physical.
        cw::logical_size_baseline() = cw::LogicalSize{1400, 800};
    }
    app_.monitor_list = {monitor("DP-1", 0, 0, 3840, 2160, 2.0)};
    for (int i = 0; i < 3; ++i) send(Kind::ScaleFactorChanged, 2.0);
    EXPECT_GT(cw::resize_suppressed_until.load(), velmora::util::now_millis() + 1500);
    ASSERT_TRUE(fake_shell::pump_until([this] { return main_->count("set_inner_size") > 0; }));
    // Gives further corrections time to run and then drains the main loop, so the count of one
    // below really means that three changes led to a single resize.
    std::this_thread::sleep_for(600ms);
    fake_shell::pump_until([] { return !g_main_context_pending(nullptr); });
    EXPECT_EQ(main_->count("set_inner_size 2800x1600"), 1u);

    // Within 2 % of the baseline: only the fit to the work area.
    main_->inner = {2820, 1610};
    main_->calls.clear();
    cw::correct_cross_dpi(app_, *main_, false);
    EXPECT_EQ(main_->count("set_inner_size"), 0u);

    // Maximised: put off until the first resize in the normal state.
    main_->inner = {1000, 600};
    main_->maximized = true;
    cw::correct_cross_dpi(app_, *main_, false);
    EXPECT_TRUE(cw::pending_dpi_fix);
    EXPECT_EQ(main_->count("set_inner_size"), 0u);
    main_->maximized = false;
    // Ends the quiet time by hand, so that the next resize is handled.
    cw::resize_suppressed_until = 0;
    send(Kind::Resized);
    EXPECT_FALSE(cw::pending_dpi_fix);
    EXPECT_EQ(main_->count("set_inner_size 2800x1600"), 1u);
    // The late correction starts a new quiet time, which keeps its own resize from being taken for
    // the user's.
    EXPECT_GT(cw::resize_suppressed_until.load(), velmora::util::now_millis() + 1500);
}

TEST_F(MainWindowEvents, ResetGivesTheMonitorsDefaultSizeAtEveryScale) {
    struct Case {
        fake_shell::Monitor monitor;
        fake_shell::PhysicalSize inner;
    };
    // The default is 1524x982.8 logical here. The height becomes 983 pixels at scale 1 and 1966
    // (from 1965.6) at scale 2.
    const std::vector<Case> cases = {
        {monitor("DP-1", 0, 0, 1920, 1080), {1524, 983}},
        {monitor("DP-1", 0, 0, 3840, 2160, 2.0), {3048, 1966}},
    };
    for (const Case& c : cases) {
        app_.monitor_list = {c.monitor};
        // Starts maximised and off centre, so that the reset has both to undo.
        main_->maximized = true;
        main_->position = {5, 5};
        ASSERT_TRUE(cw::reset_window_size(app_));
        EXPECT_FALSE(main_->maximized);
        auto baseline = cw::read_logical_size_baseline(app_);
        ASSERT_TRUE(baseline);
        EXPECT_DOUBLE_EQ(baseline->first, 1524);
        // The baseline keeps the fraction that the pixel size has to round away.
        EXPECT_NEAR(baseline->second, 982.8, 1e-9);
        EXPECT_EQ(main_->inner.width, c.inner.width);
        EXPECT_EQ(main_->inner.height, c.inner.height);
        // Centred in the work area.
        EXPECT_EQ(main_->position.x, static_cast<int>(c.monitor.width - c.inner.width) / 2);
    }
    app_.monitor_list.clear();
    main_->no_monitor = true;
    EXPECT_EQ(cw::reset_window_size(app_).error(), "取不到显示器信息");
    app_.window_map.clear();
    EXPECT_EQ(cw::reset_window_size(app_).error(), "找不到主窗口");
}

TEST_F(MainWindowEvents, AResetOfAShownWindowCentresTheSizeItTakesLater) {
    // The fake window now accepts a size without taking it at once, so the reset cannot centre by
    // the new size straight away.
    main_->defer_resize = true;
    main_->position = {50, 40};
    ASSERT_TRUE(cw::reset_window_size(app_));
    EXPECT_EQ(main_->inner.width, 1600u) << "not taken yet";
    // The resize comes with the desktop's next configure.
    ASSERT_TRUE(main_->take_resize());
    // The handler recognises the awaited size and centres the window: x is 198 and y is 48, as 97
    // / 2 drops the half.
    send(Kind::Resized);
    EXPECT_EQ(main_->position.x, (1920 - 1524) / 2);
    EXPECT_EQ(main_->position.y, (1080 - 983) / 2);
    // Used up by the centring. If it stayed set, a later resize could move the window again.
    EXPECT_EQ(cw::pending_reset_size.load(), 0u);
    // A later resize of the user's is left where the user put it.
    cw::resize_suppressed_until = 0;
    main_->position = {10, 10};
    main_->inner = {1500, 900};
    send(Kind::Resized);
    EXPECT_EQ(main_->position.x, 10);
}

TEST_F(MainWindowEvents, AWindowShrunkTo300x200GetsTheDefaultSizeCentred) {
    struct Case {
        double scale;
        fake_shell::PhysicalSize inner, outer_default;
    };
    // 300x200 logical; the default size of a 1920x1080 logical monitor.
    const std::vector<Case> cases = {
        {1.0, {300, 200}, {1524, 983}},
        {2.0, {600, 400}, {3048, 1966}},
    };
    // At scale 2 the 600x400 pixels are again 300x200 logical, so both cases must be judged too
    // small and log the same size.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        app_.monitor_list = {monitor("DP-1", 0, 0, static_cast<unsigned>(1920 * c.scale),
                                     static_cast<unsigned>(1080 * c.scale), c.scale)};
        main_->scale = c.scale;
        main_->inner = c.inner;
        // Without a frame the outer size equals the inner one, which keeps the centring sums
        // simple.
        main_->frame = {0, 0};
        main_->position = {7, 9};
        // A new capture for each case, so the first one's message cannot satisfy the second's
        // check.
        test_support::LogCapture log;
        cw::fit_to_work_area(app_, *main_, false);
        EXPECT_EQ(main_->inner.width, c.outer_default.width);
        EXPECT_EQ(main_->inner.height, c.outer_default.height);
        // Gives 198,48 at scale 1 and 396,97 at scale 2.
        EXPECT_EQ(main_->position.x, static_cast<int>(1920 * c.scale - c.outer_default.width) / 2);
        EXPECT_EQ(main_->position.y, static_cast<int>(1080 * c.scale - c.outer_default.height) / 2);
        EXPECT_TRUE(log.contains("[window] 窗口几何已退化（逻辑 300x200，低于可用下限）"))
            << fmt::format("{}", fmt::join(log.messages(), "\n"));
    }
}
