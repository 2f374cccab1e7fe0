// The main window's memory on a scripted shell: putting the window back per
// combination of monitors, recording its placement, and the delayed save.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "fake_shell.h"
#include "window_memory/glue.h"
#include "window_memory/logic.h"
#include "window_memory/state.h"

using fake_shell::FakeApp;
using fake_shell::FakeWindow;
using fake_shell::monitor;
using velmora::window_memory::Memory;
using velmora::window_memory::MonitorKey;
using velmora::window_memory::Placement;
using velmora::window_memory::WindowMemoryState;
namespace glue = velmora::window_memory::glue;
namespace logic = velmora::window_memory::logic;

namespace {

class WindowMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = std::make_shared<WindowMemoryState>();
        state_->label = "main";
        state_->memory_path = app_.config_dir() / "window-memory.json";
        state_->log_listener = [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        };
        app_.states().manage(state_);
    }

    void TearDown() override {
        // Delayed saves hold the state, not the app; wait them out anyway so
        // no file is written into a removed folder.
        fake_shell::pump_until([this] {
            std::lock_guard lock(state_->mutex);
            return state_->pending_saves == 0;
        });
    }

    void remember(const std::string& key, const Placement& p) {
        std::lock_guard lock(state_->mutex);
        state_->memory.remember(key, p);
    }
    std::optional<Placement> slot(const std::string& key) {
        std::lock_guard lock(state_->mutex);
        auto it = state_->memory.layouts.find(key);
        if (it == state_->memory.layouts.end()) return std::nullopt;
        return it->second.placement;
    }
    bool logged(std::string_view start) {
        std::lock_guard lock(log_mutex_);
        for (const auto& l : log_)
            if (l.starts_with(start)) return true;
        return false;
    }

    FakeApp app_;
    std::shared_ptr<WindowMemoryState> state_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

MonitorKey key(const fake_shell::Monitor& m) {
    return logic::key_of(m);
}

}  // namespace

TEST_F(WindowMemory, RestorePutsTheWindowWhereTheCombinationHadIt) {
    const auto left = monitor("DP-1", 0, 0, 1920, 1080);
    const auto right = monitor("HDMI-1", 1920, 0, 2560, 1440, 1.0, 40);
    const auto unnamed = monitor(std::nullopt, 1920, 0, 2560, 1440);
    struct Case {
        const char* name;
        std::vector<fake_shell::Monitor> monitors;
        std::optional<Placement> slot;
        bool was_maximized;
        fake_shell::PhysicalPosition expect_pos;
        fake_shell::PhysicalSize expect_size;
        bool expect_maximized;
    };
    const std::vector<Case> cases = {
        // Swapped in the virtual desktop: found again by name and size.
        {"swapped",
         {monitor("HDMI-1", 0, 0, 2560, 1440, 1.0, 40), monitor("DP-1", 2560, 0, 1920, 1080)},
         Placement{key(right), 100, 50, 1600, 900, false},
         false,
         {100, 50},
         {1600, 900},
         false},
        // Nameless and moved: not found; centred on the primary, not maximised.
        {"unnamed moved",
         {left, monitor(std::nullopt, -2560, 0, 2560, 1440)},
         Placement{key(unnamed), 10, 10, 1600, 900, true},
         true,
         {160, 90},
         {1600, 900},
         false},
        // No slot at all: centred on the primary and maximised again.
        {"no slot", {left, right}, std::nullopt, true, {160, 90}, {1600, 900}, true},
        // Larger than the work area: shrunk to it; the offset keeps at most
        // 16 pixels over the edge (a window as wide as the monitor sits at
        // its left edge).
        {"oversized",
         {left, right},
         Placement{key(right), -200, 900, 3000, 1500, false},
         false,
         {1920, 56},
         {2560, 1400},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        auto state = std::make_shared<WindowMemoryState>();
        state->label = "main";
        app.states().manage(state);
        app.monitor_list = c.monitors;
        if (c.slot) state->memory.remember(logic::combo_key(glue::monitor_keys(app)), *c.slot);
        FakeWindow& w = app.add_window("main");
        w.position = {3000, 200};  // on the second monitor, or on none
        w.inner = {1600, 900};
        w.maximized = c.was_maximized;
        ASSERT_TRUE(glue::restore_window_geometry(app, w, "测试"));
        EXPECT_EQ(w.position.x, c.expect_pos.x);
        EXPECT_EQ(w.position.y, c.expect_pos.y);
        EXPECT_EQ(w.inner.width, c.expect_size.width);
        EXPECT_EQ(w.inner.height, c.expect_size.height);
        EXPECT_EQ(w.maximized, c.expect_maximized);
    }
}

TEST_F(WindowMemory, AWindowWithinFourPixelsOfItsSlotStays) {
    const auto m = monitor("DP-1", 0, 0, 1920, 1080);
    app_.monitor_list = {m, monitor("DP-2", 1920, 0, 1920, 1080)};
    remember("1920x1080+1920x1080", Placement{key(m), 100, 100, 1600, 900, false});
    FakeWindow& w = app_.add_window("main");
    w.position = {104, 97};
    w.inner = {1596, 904};
    EXPECT_FALSE(glue::restore_window_geometry(app_, w, "测试"));
    EXPECT_EQ(w.count("move"), 0u);
    // Five pixels off moves it.
    w.position = {105, 100};
    EXPECT_TRUE(glue::restore_window_geometry(app_, w, "测试"));
    EXPECT_EQ(w.position.x, 100);
}

TEST_F(WindowMemory, RecordTakesTheRulesOfTheMaximisedAndTheQuietTimes) {
    const auto a = monitor("DP-1", 0, 0, 2000, 1200);
    const auto b = monitor("DP-2", 2000, 0, 1600, 1000);
    app_.monitor_list = {a, b};
    const std::string combo = "1600x1000+2000x1200";
    FakeWindow& w = app_.add_window("main");

    // Maximised without a slot: three quarters of the monitor, centred.
    w.position = {0, 0};
    w.inner = {2000, 1200};
    w.maximized = true;
    glue::record_placement(app_, w, "测试");
    EXPECT_EQ(slot(combo), (Placement{key(a), 250, 150, 1500, 900, true}));
    EXPECT_TRUE(logged("[winpos] 记录位置（测试，组合 1600x1000+2000x1200）"));

    // Normal on the same monitor: its offsets and size.
    w.maximized = false;
    w.position = {30, 40};
    w.inner = {1200, 800};
    glue::record_placement(app_, w, "测试");
    EXPECT_EQ(slot(combo), (Placement{key(a), 30, 40, 1200, 800, false}));

    // Maximised on the slot's monitor keeps where it returns to.
    w.maximized = true;
    glue::record_placement(app_, w, "测试");
    EXPECT_EQ(slot(combo), (Placement{key(a), 30, 40, 1200, 800, true}));

    // Maximised on another monitor: the slot's size within it, centred.
    w.position = {2000, 0};
    glue::record_placement(app_, w, "测试");
    EXPECT_EQ(slot(combo), (Placement{key(b), 200, 100, 1200, 800, true}));

    // Not recorded: hidden, minimised, while settles are pending, within
    // 1.5 s of a monitor change; another monitor within 30 s of one.
    w.maximized = false;
    w.position = {100, 100};
    const Placement kept = *slot(combo);
    auto unchanged = [&](const char* why, auto prepare, auto undo) {
        prepare();
        glue::record_placement(app_, w, "测试");
        EXPECT_EQ(slot(combo), kept) << why;
        undo();
    };
    unchanged(
        "hidden", [&] { w.visible = false; }, [&] { w.visible = true; });
    unchanged(
        "minimised", [&] { w.minimized = true; }, [&] { w.minimized = false; });
    unchanged(
        "settling", [&] { state_->pending_settles = 1; }, [&] { state_->pending_settles = 0; });
    auto changed_ago = [&](std::chrono::milliseconds ago) {
        return [&, ago] { state_->topology_changed_at = WindowMemoryState::Clock::now() - ago; };
    };
    auto no_change = [&] { state_->topology_changed_at.reset(); };
    unchanged("1.4 s after a change", changed_ago(std::chrono::milliseconds(1400)), no_change);
    unchanged("29 s after a change", changed_ago(std::chrono::seconds(29)), no_change);
    // 30 s after a change the other monitor replaces the slot's.
    changed_ago(std::chrono::seconds(30))();
    glue::record_placement(app_, w, "30 秒后");
    EXPECT_EQ(slot(combo), (Placement{key(a), 100, 100, 1200, 800, false}));
    EXPECT_TRUE(logged("[winpos] 记录位置（30 秒后"));
}

TEST_F(WindowMemory, ABurstOfMovesWritesTheFileOnce) {
    app_.monitor_list = {monitor("DP-1", 0, 0, 1920, 1080)};
    FakeWindow& w = app_.add_window("main");
    std::filesystem::create_directories(app_.config_dir());
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, app_.config_dir().c_str(), IN_MOVED_TO), 0);

    for (int i = 0; i < 50; ++i) {
        w.position = {i, i};
        glue::record_placement(app_, w, "窗口移动/缩放");
    }
    ASSERT_TRUE(fake_shell::pump_until([this] {
        std::lock_guard lock(state_->mutex);
        return state_->pending_saves == 0;
    }));
    char buffer[4096];
    int renames = 0;
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && std::string_view(e->name) == "window-memory.json") ++renames;
            p += sizeof(inotify_event) + e->len;
        }
    close(watch);
    EXPECT_EQ(renames, 1);
    auto text = glue::read_text_file(app_.config_dir() / "window-memory.json");
    ASSERT_TRUE(text);
    auto saved = Memory::deserialize(*text);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->layouts.at("1920x1080").placement.rel_x, 49);
    EXPECT_FALSE(std::filesystem::exists(app_.config_dir() / "window-memory.json.tmp"));
}

TEST_F(WindowMemory, SeventeenCombinationsDropTheLeastRecentlyWritten) {
    Memory memory;
    for (unsigned i = 0; i < 17; ++i)
        memory.remember(fmt::format("{}x1000", 1000 + i),
                        Placement{MonitorKey{std::nullopt, 0, 0, 1000 + i, 1000}, 0, 0, 800, 600});
    EXPECT_EQ(memory.layouts.size(), 16u);
    EXPECT_FALSE(memory.layouts.contains("1000x1000"));
    EXPECT_TRUE(memory.layouts.contains("1016x1000"));
}
