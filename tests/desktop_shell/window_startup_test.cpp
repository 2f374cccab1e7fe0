// The main window's start on a scripted shell with two monitors (the one
// Xvfb shows cannot stand in for them): the take-over of an older placement
// file and the refusal of a garbage logical-size file; then the calls that
// bring a minimised main window back (a second launch, a monitor change
// settling).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "lib/desktop_startup.h"
#include "lib/desktop_window.h"
#include "lib/desktop_window_size.h"
#include "lib/single_instance.h"
#include "test_support.h"
#include "window_memory/glue.h"
#include "window_memory/startup.h"
#include "window_memory/state.h"

using fake_shell::FakeApp;
using fake_shell::FakeWindow;
using fake_shell::monitor;
using velmora::window_memory::Memory;
using velmora::window_memory::MonitorKey;
using velmora::window_memory::Placement;
using velmora::window_memory::WindowMemoryState;
namespace cw = velmora::commands::window;
namespace glue = velmora::window_memory::glue;
namespace wm = velmora::window_memory;
using namespace std::chrono_literals;

namespace {

// The sizes and offsets repeat the two monitors that SetUp attaches, and comparisons with recorded
// placements rely on the match. Their sizes joined by a plus also give the combination key
// 1920x1080+2560x1440.
const MonitorKey kPrimary{"DP-1", 0, 0, 1920, 1080};
const MonitorKey kSide{"HDMI-1", 1920, 0, 2560, 1440};

// One Placement object as the older single-placement files hold it.
std::string placement_json(const Placement& p) {
    // Lets the real serialiser write a memory with one slot and cuts the object out of it, so the
    // text follows the current Placement format.
    Memory m;
    m.remember("k", p);
    std::string text = m.serialize();
    // 12 is the length of "placement": with its quotes and colon. The cut relies on the object
    // starting right behind the colon and on "used" following it directly.
    auto start = text.find("\"placement\":") + 12;
    return text.substr(start, text.rfind(",\"used\"") - start);
}

// The fixture adds no WindowMemoryState itself. It appears when a test calls prepare_main_window,
// so state() is null before that.
class WindowStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        app_.monitor_list = {monitor("DP-1", 0, 0, 1920, 1080),
                             monitor("HDMI-1", 1920, 0, 2560, 1440)};
        main_ = &app_.add_window("main");
        main_->visible = false;
        {
            // The baseline and the three variables below belong to the process, not to app_, so
            // values left by an earlier test would change how the next one starts.
            std::lock_guard lock(cw::logical_size_lock());
            cw::logical_size_baseline().reset();
        }
        cw::resize_suppressed_until = 0;
        cw::pending_dpi_fix = false;
        cw::pending_reset_size = 0;
    }
    void TearDown() override {
        // A test that only calls the size corrections may have no state, hence the check.
        // Otherwise the pending saves must end before app_ is destroyed.
        if (auto state = app_.states().try_get<WindowMemoryState>())
            fake_shell::pump_until([&] {
                std::lock_guard lock(state->mutex);
                return state->pending_saves == 0;
            });
    }

    std::shared_ptr<WindowMemoryState> state() {
        return app_.states().try_get<WindowMemoryState>();
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the lock.
    std::optional<cw::LogicalSize> baseline() {
        std::lock_guard lock(cw::logical_size_lock());
        return cw::logical_size_baseline();
    }

    FakeApp app_;
    // Points at the window that app_ holds, so it must not be used after app_.
    FakeWindow* main_ = nullptr;
};

}  // namespace

TEST_F(WindowStartup, AnOlderPlacementIsTakenOverOnlyFromThePrimaryMonitor) {
    struct Case {
        const char* what;
        MonitorKey monitor;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"on the attached side monitor", kSide, false},
        {"on the primary monitor", kPrimary, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The baseline is the process's; the case before measured one.
            std::lock_guard lock(cw::logical_size_lock());
            cw::logical_size_baseline().reset();
        }
        // A new app for each case starts without a memory state, so slots recorded by the first
        // case cannot satisfy the second.
        FakeApp app;
        app.monitor_list = app_.monitor_list;
        FakeWindow& main = app.add_window("main");
        main.visible = false;
        // At 100,50 with 1600x900 the window ends at 1700,950 and fits on either monitor, which
        // leaves the monitor as the only difference between the cases.
        Placement legacy{c.monitor, 100, 50, 1600, 900, false};
        test_support::write_file(app.config_dir() / wm::kLegacyPlacementFile,
                                 placement_json(legacy));
        test_support::LogCapture log;
        velmora::lib::prepare_main_window(app);

        auto s = app.states().try_get<WindowMemoryState>();
        ASSERT_TRUE(s);
        {
            // The lock's block must end before the wait below, whose predicate takes the same
            // mutex.
            std::lock_guard lock(s->mutex);
            const auto& layouts = s->memory.layouts;
            if (c.taken) {
                ASSERT_TRUE(layouts.contains("1920x1080+2560x1440"));
                EXPECT_EQ(layouts.at("1920x1080+2560x1440").placement, legacy);
            } else {
                // Only what the first show recorded: on the primary monitor,
                // not the side monitor of the older file.
                for (const auto& [key, slot] : layouts)
                    EXPECT_EQ(slot.placement.monitor, kPrimary) << key;
            }
        }
        // The line reports that the combination has no record. Its absence in the second case
        // shows that the take-over came before the slot was looked up.
        EXPECT_EQ(log.contains("组合 1920x1080+2560x1440 的记录：无"), !c.taken);
        EXPECT_LT(main.position.x, 1920) << "the window went to the side monitor";
        // This app and its state are local to the loop, and TearDown waits only for those of app_,
        // so the saves are waited out here.
        fake_shell::pump_until([&] {
            std::lock_guard lock(s->mutex);
            return s->pending_saves == 0;
        });
    }
}

TEST_F(WindowStartup, AGarbageLogicalSizeFileIsRefusedAndTheWindowMeasured) {
    test_support::write_file(app_.config_dir() / cw::kLogicalSizeFile,
                             R"({"width":800.0,"height":600.0})");
    test_support::LogCapture log;
    velmora::lib::prepare_main_window(app_);

    EXPECT_TRUE(log.contains(
        "[window] 基准存档 800x600 低于窗口最小尺寸，判定为历史版本写坏的垃圾值，本次忽略并按存档"
        "物理尺寸走（下次 resize 会重建基准）"))
        << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_FALSE(log.contains("逻辑尺寸基准载入存档"));
    // The window's default size on the 1920x1080 primary monitor, measured.
    ASSERT_TRUE(baseline());
    // The logical baseline is compared with the physical inner size without conversion, which
    // holds only at a scale of 1.
    EXPECT_EQ(*baseline(), (cw::LogicalSize{main_->inner.width, main_->inner.height}));
    EXPECT_EQ(baseline()->first, 1524);
    EXPECT_TRUE(log.contains("[window] 逻辑尺寸基准初始化为当前实测值: 1524x"));
    // Reading the file back shows that the refused 800x600 was replaced on disk and not merely
    // ignored in memory.
    auto saved = cw::read_logical_size_baseline(app_);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *baseline());
}

TEST_F(WindowStartup, ASizeTheWindowManagerRefusesIsLoggedByTheCorrectionThatAskedForIt) {
    // The saved and the in-memory baseline differ from the window by more
    // than 2 %, so both corrections ask for them.
    test_support::write_file(app_.config_dir() / cw::kLogicalSizeFile,
                             R"({"width":1600.0,"height":900.0})");
    {
        std::lock_guard lock(cw::logical_size_lock());
        cw::logical_size_baseline() = cw::LogicalSize{1600, 900};
    }
    struct Case {
        const char* name;
        std::function<void()> correct;
        // The "[window] " prefix keeps the two lines apart: without it the cross-DPI text would
        // also be found inside the start-up one.
        const char* line;
    };
    const std::vector<Case> cases = {
        {"start-up", [&] { cw::apply_startup_size(app_, *main_); },
         "[window] 启动期跨 DPI 校正下发尺寸失败: 窗口管理器拒绝了新尺寸"},
        {"cross-DPI", [&] { cw::correct_cross_dpi(app_, *main_, false); },
         "[window] 跨 DPI 校正下发尺寸失败: 窗口管理器拒绝了新尺寸"},
    };
    for (const Case& c : cases) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, refused {}", c.name, refused));
            // The error text set here has to come back at the end of the logged line. The accepted
            // round runs first and shows that the line is absent without a refusal.
            main_->refuse_size =
                refused ? std::optional<std::string>("窗口管理器拒绝了新尺寸") : std::nullopt;
            // Each round starts again from 1200x700, a quarter narrower than the baseline. A
            // window already at 1600x900 would need no correction.
            main_->inner = {1200, 700};
            main_->calls.clear();
            test_support::LogCapture log;
            c.correct();
            EXPECT_EQ(main_->count("set_inner_size 1600x900"), 1u);
            EXPECT_EQ(log.count(c.line), refused ? 1u : 0u)
                << fmt::format("{}", fmt::join(log.messages(), "\n"));
            // Counts the ending common to both messages, so a second failure line under another
            // prefix would be noticed.
            EXPECT_EQ(log.count("下发尺寸失败"), refused ? 1u : 0u);
        }
    }
}

TEST_F(WindowStartup, ASecondLaunchBringsTheMinimisedWindowBackWithoutMovingItFirst) {
    velmora::lib::prepare_main_window(app_);
    // Remembered elsewhere: a restore before the unminimise would move it.
    {
        auto s = state();
        std::lock_guard lock(s->mutex);
        s->memory.remember("1920x1080+2560x1440", Placement{kSide, 300, 200, 1600, 900, false});
    }
    main_->minimized = true;
    main_->visible = false;
    main_->calls.clear();
    test_support::LogCapture log;

    // The callback receives the way to show the window as a function, along with the second
    // process's arguments and working directory. It runs at once, so the calls can be checked
    // without pumping.
    velmora::lib::single_instance_callback(
        [this](std::string_view reason) { glue::show_main_window(app_, reason); },
        std::vector<std::string>{"velmora", "note.md"}, "/tmp");

    // The whole list is compared, so a move or resize anywhere among the three calls fails the
    // test, as does a different order.
    EXPECT_EQ(main_->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_FALSE(main_->minimized);
    EXPECT_TRUE(main_->visible);
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（双开唤回）："));
}

TEST_F(WindowStartup, SettlingBringsBackAWindowMinimisedWithItsMonitor) {
    velmora::lib::prepare_main_window(app_);
    auto s = state();
    struct Case {
        const char* what;
        std::chrono::milliseconds minimised_before_change;
        bool brought_back;
    };
    const std::vector<Case> cases = {
        {"minimised 1 s before the change", 1000ms, true},
        {"minimised with the change", 0ms, true},
        {"minimised 3 s before the change", 3000ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both time stamps derive from one reading of the clock, so their distance is exactly the
        // case's value. The cases place the limit between 1 s and 3 s without fixing it.
        auto now = WindowMemoryState::Clock::now();
        {
            std::lock_guard lock(s->mutex);
            s->topology_changed_at = now;
            s->minimized_at = now - c.minimised_before_change;
        }
        // Setting the flag directly on the fake leaves minimized_at as written above.
        main_->minimized = true;
        main_->calls.clear();
        test_support::LogCapture log;
        glue::schedule_settle(app_, 0ms, "显示器变化沉降后");
        // Even with a delay of 0 ms the settle is waited for through the pump, and its result is
        // checked only once the counter is back at zero.
        ASSERT_TRUE(fake_shell::pump_until([&] {
            std::lock_guard lock(s->mutex);
            return s->pending_settles == 0;
        }));
        EXPECT_EQ(!main_->minimized, c.brought_back);
        EXPECT_EQ(log.contains("[winpos] 屏幕变化时窗口被最小化，恢复："), c.brought_back);
    }
}
