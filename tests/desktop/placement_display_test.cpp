// The main window's start-up placement on a real shell window: from
// window-memory.json, from an older single-placement file (with the delayed
// save of the memory), and the cases in which nothing is restored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "display_fixture.h"
#include "lib/desktop_startup.h"
#include "lib/desktop_window.h"
#include "util/local_time.h"
#include "window_memory/glue.h"
#include "window_memory/logic.h"
#include "window_memory/records.h"
#include "window_memory/state.h"

namespace fs = std::filesystem;
namespace wm = velmora::window_memory;
using namespace std::chrono_literals;

namespace {

// Each test writes files into the private config folder first, opens the hidden main window, then
// calls prepare_main_window and compares the log, the window and the shared state. The files must
// be in place before that call, because the placement is read during it.
class PlacementDisplay : public test_support::DisplayShell {
  protected:
    void SetUp() override {
        DisplayShell::SetUp();
        // A skip or a failed assertion in the base SetUp only leaves that function, not this one.
        // app_ is then still null and must not be used below.
        if (!app_) return;
        auto primary = app_->primary_monitor();
        ASSERT_TRUE(primary);
        // The expected rectangles are those of the "desktop_display" screen.
        if (primary->width != 1920 || primary->height != 1080 || app_->monitors().size() != 1)
            GTEST_SKIP() << "needs one 1920x1080 monitor (the desktop_display entry)";
        // The key of the real monitor goes into the records and the expected log lines, so no test
        // depends on the name the X server gives its output.
        screen_ = wm::logic::key_of(*primary);
    }

    // Offsets are relative to screen_. That monitor starts at 0,0, so a record at (100,50) is also
    // the position (100,50) on the X screen.
    wm::Placement at(int rel_x, int rel_y, unsigned w, unsigned h, bool maximized = false) {
        return wm::Placement{screen_, rel_x, rel_y, w, h, maximized};
    }

    // Cuts the placement object out of a serialized one-entry memory, so the older file gets
    // exactly the JSON that the program's own serializer writes for a placement.
    static std::string placement_json(const wm::Placement& p) {
        wm::Memory m;
        m.remember("k", p);
        auto text = m.serialize();
        // {"layouts":{"k":{"placement":<P>,"used":1}},"clock":1}
        auto start = text.find("\"placement\":") + 12;
        // The search runs from the end, and with a single entry the last "used" is the one right
        // after the placement. The cut keeps the placement's closing brace and drops the comma.
        auto end = text.rfind(",\"used\"");
        return text.substr(start, end - start);
    }

    void write_memory(const wm::Memory& memory) {
        test_support::write_file(config_dir() / "window-memory.json", memory.serialize());
    }

    // Null until prepare_main_window has run with a main window present.
    std::shared_ptr<wm::WindowMemoryState> state() {
        return app_->states().try_get<wm::WindowMemoryState>();
    }

    std::string screen_text() { return wm::glue::describe_monitor(screen_); }

    // No layout taken over: the window stays where the default size and the
    // centring put it, and no memory file is written.
    void expect_nothing_taken_over() {
        auto* main = open_main();
        test_support::LogCapture log;
        // The log capture has to exist before this call, as the start-up lines are written during
        // it.
        velmora::lib::prepare_main_window(*app_);
        EXPECT_TRUE(log.contains("组合 1920x1080 的记录：无；"));
        EXPECT_FALSE(log.contains("[winpos] 启动：放回"));
        // The default size 1524x983 centred on 1920x1080 gives x = (1920 - 1524) / 2 = 198 and y =
        // (1080 - 983) / 2 = 48, rounded down.
        ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 198, 48, 1524, 983); }))
            << wm::glue::describe_window_state(*main);
        auto s = state();
        ASSERT_TRUE(s);
        // The state is shared with the delayed save, so its fields are read only under its mutex.
        std::lock_guard lock(s->mutex);
        expect_only_the_first_show(s->memory, {});
    }

    // The memory holds `kept` and at most what the first show recorded for
    // this screen: where the window stands now, never an older file's place.
    static void expect_only_the_first_show(const wm::Memory& memory, const wm::Memory& kept) {
        // A kept layout that has vanished makes at() throw, which fails the test just as a changed
        // slot does.
        for (const auto& [key, slot] : kept.layouts) EXPECT_EQ(memory.layouts.at(key), slot);
        for (const auto& [key, slot] : memory.layouts) {
            if (kept.layouts.contains(key)) continue;
            // Runs only if the first show has already added a record; no record at all passes too.
            // The older files in these tests hold the offset (100,50), so a takeover would show up
            // in the two offset checks.
            EXPECT_EQ(key, "1920x1080");
            EXPECT_EQ(slot.placement.rel_x, 198);
            EXPECT_EQ(slot.placement.rel_y, 48);
        }
    }

    wm::MonitorKey screen_;
};

}  // namespace

TEST_F(PlacementDisplay, PutsTheWindowAtItsSavedPlacement) {
    wm::Memory memory;
    memory.remember("1920x1080", at(100, 50, 1600, 900));
    write_memory(memory);
    auto* main = open_main();
    ASSERT_TRUE(main);
    test_support::LogCapture log;
    // Read before the call, so it is no later than any clock value used inside it. A resize
    // suppression of two seconds set during the call therefore ends at before + 2000 or later.
    auto before = velmora::util::now_millis();

    velmora::lib::prepare_main_window(*app_);

    // Checked without pumping: the window must be shown by the time the call returns. Its position
    // and size go through the X server and may need some turns of the main loop.
    EXPECT_TRUE(main->is_visible());
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 100, 50, 1600, 900); }))
        << wm::glue::describe_window_state(*main);
    EXPECT_GE(velmora::commands::window::resize_suppressed_until.load(), before + 2000);

    // The last part describes the window before it is moved: still hidden, at the centred default
    // place. A line logged after the move would show (100,50) instead.
    std::string first = fmt::format(
        "[winpos] 启动：显示器 [[主]{0}]；组合 1920x1080 的记录：屏 {0} 偏移(100,50) 1600x900；"
        "窗口初始 pos=(198,48) size=1524x983 屏={0} visible=false min=false max=false",
        screen_text());
    EXPECT_TRUE(log.contains(first)) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_TRUE(
        log.contains(fmt::format("[winpos] 启动：放回 {} (100,50) 1600x900", screen_text())));
    EXPECT_EQ(log.count("[winpos] 启动：放回"), 1u);
    EXPECT_FALSE(log.contains("最大化"));
    for (const auto& line : log.lines())
        if (line.message.starts_with("[winpos]")) {
            EXPECT_EQ(line.target, "velmora_lib::window_memory::glue");
        }

    // The state now serves the window for the rest of the run.
    auto s = state();
    ASSERT_TRUE(s);
    {
        // The inner scope gives the mutex back before the remaining checks, which look at files
        // and the window.
        std::lock_guard lock(s->mutex);
        EXPECT_EQ(s->label, "main");
        EXPECT_EQ(s->memory_path, config_dir() / "window-memory.json");
        EXPECT_EQ(s->min_size, std::make_pair(1080.0, 640.0));
        // Showing the window at its recorded place must leave the memory equal to what was loaded,
        // counters included.
        EXPECT_EQ(s->memory, memory);
        EXPECT_EQ(s->generation, 1u);
        EXPECT_EQ(s->last_topology, fmt::format("{}@0,0,1920x1080", screen_.name.value_or("?")));
        EXPECT_FALSE(s->was_minimized);
    }
    // No baseline was saved: the window's size became one.
    EXPECT_TRUE(log.contains("[window] 逻辑尺寸基准初始化为当前实测值: 1600x900"));
    // The baseline is process-wide and outlives a test. This result relies on DisplayShell::SetUp
    // having reset it, so that the measured 1600x900 is taken.
    EXPECT_EQ(test_support::read_file(config_dir() / ".window-logical-size.json"),
              R"({"width":1600.0,"height":900.0})");
    EXPECT_EQ(wm::glue::describe_window_state(*main),
              fmt::format("pos=(100,50) size=1600x900 屏={} visible=true min=false max=false",
                          screen_text()));
}

TEST_F(PlacementDisplay, AMaximisedPlacementIsPlacedThenMaximised) {
    wm::Memory memory;
    memory.remember("1920x1080", at(100, 50, 1600, 900, true));
    write_memory(memory);
    auto* main = open_main();
    test_support::LogCapture log;
    velmora::lib::prepare_main_window(*app_);
    EXPECT_TRUE(log.contains(
        fmt::format("[winpos] 启动：放回 {} (100,50) 1600x900 最大化", screen_text())));
    // The text runs from the record into the next part of the line, which ties the maximised mark
    // to the record and not to the window's own state.
    EXPECT_TRUE(log.contains("偏移(100,50) 1600x900 最大化；窗口初始"));
    // Without a window manager nobody carries out the maximise request; the
    // placement under it is the remembered one.
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 100, 50, 1600, 900); }));
}

TEST_F(PlacementDisplay, ASizeBeyondTheScreenIsCutAndTheOffsetPulledBack) {
    wm::Memory memory;
    // Both offsets are out of range, but only one side is too long: 2400 is cut to 1920, while 700
    // fits and stays.
    memory.remember("1920x1080", at(-300, 500, 2400, 700));
    write_memory(memory);
    auto* main = open_main();
    test_support::LogCapture log;
    velmora::lib::prepare_main_window(*app_);
    // 1920 wide: horizontal offset 0; 700 high on 1080: at most 380 + 16 down.
    EXPECT_TRUE(
        log.contains(fmt::format("[winpos] 启动：放回 {} (0,396) 1920x700", screen_text())));
    // The logged y of 396 would put the lower edge at 396 + 700 = 1096, 16 pixels below the
    // screen. The window ends at 380, where 380 + 700 = 1080 meets the edge.
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 0, 380, 1920, 700); }))
        << "then kept inside the work area: " << wm::glue::describe_window_state(*main);
}

TEST_F(PlacementDisplay, TakesOverAnOlderPlacementAndSavesTheMemoryLater) {
    // No window-memory.json is written here. A memory that already holds layouts would keep this
    // older file from being read.
    test_support::write_file(config_dir() / "main-window-placement.json",
                             placement_json(at(100, 50, 1600, 900)));
    auto* main = open_main();
    test_support::LogCapture log;
    velmora::lib::prepare_main_window(*app_);

    fs::path memory_file = config_dir() / "window-memory.json";
    // Must come before any pumping, which would give the delayed save time to write the file.
    EXPECT_FALSE(fs::exists(memory_file)) << "saved at once, not later";
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 100, 50, 1600, 900); }));
    EXPECT_TRUE(
        log.contains("组合 1920x1080 的记录：屏 " + screen_text() + " 偏移(100,50) 1600x900"));

    ASSERT_TRUE(test_support::pump_until([&] { return fs::exists(memory_file); }));
    auto s = state();
    ASSERT_TRUE(s);
    // The file can exist before the save task has ended. Waiting for the counter keeps the content
    // and the temporary file below from being checked halfway through.
    EXPECT_TRUE(test_support::pump_until([&] {
        std::lock_guard lock(s->mutex);
        return s->pending_saves == 0;
    })) << "the save task is not over";
    wm::Memory expected;
    expected.remember("1920x1080", at(100, 50, 1600, 900));
    // An exact text comparison, so it also covers the use counter and the clock, both 1 after a
    // single remember.
    EXPECT_EQ(test_support::read_file(memory_file), expected.serialize());
    EXPECT_FALSE(fs::exists(config_dir() / "window-memory.json.tmp"));
    EXPECT_TRUE(fs::exists(config_dir() / "main-window-placement.json"));  // left as it was
}

TEST_F(PlacementDisplay, NoTakeoverFromAMonitorThatIsNotThePrimaryOne) {
    wm::Placement elsewhere = at(100, 50, 1600, 900);
    // Only the monitor differs from the placement that the takeover test accepts, so the refusal
    // can come from nothing else.
    elsewhere.monitor = wm::MonitorKey{"HDMI-9", 1920, 0, 2560, 1440};
    test_support::write_file(config_dir() / "main-window-placement.json",
                             placement_json(elsewhere));
    expect_nothing_taken_over();
}

TEST_F(PlacementDisplay, ABrokenWindowMonitorFileHidesTheOtherOne) {
    // Cut off in the middle of the JSON. The placement file below is valid and would be taken over
    // if it stood alone, so this file alone must stop the takeover.
    test_support::write_file(config_dir() / ".window-monitor.json", "{\"monitor\":");
    test_support::write_file(config_dir() / "main-window-placement.json",
                             placement_json(at(100, 50, 1600, 900)));
    expect_nothing_taken_over();
}

TEST_F(PlacementDisplay, AMemoryWithOtherLayoutsIsKeptAndTheOlderFilesUnread) {
    wm::Memory memory;
    // The key names two monitors and cannot match the single screen of this run, but it makes the
    // memory non-empty.
    memory.remember("1920x1080+2560x1440", at(10, 10, 1200, 800));
    write_memory(memory);
    test_support::write_file(config_dir() / "main-window-placement.json",
                             placement_json(at(100, 50, 1600, 900)));
    auto* main = open_main();
    test_support::LogCapture log;
    velmora::lib::prepare_main_window(*app_);
    EXPECT_TRUE(log.contains("组合 1920x1080 的记录：无；"));
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 198, 48, 1524, 983); }));
    auto s = state();
    std::lock_guard lock(s->mutex);
    // The two-monitor layout must come through unchanged, and a new record may hold only the
    // centred place, not the older file's (100,50).
    expect_only_the_first_show(s->memory, memory);
}

TEST_F(PlacementDisplay, NothingHappensWithoutAMainWindow) {
    test_support::LogCapture log;
    velmora::lib::prepare_main_window(*app_);
    // open_main was not called, so the call must return without creating the state or logging a
    // line.
    EXPECT_FALSE(state());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PlacementDisplay, CallingTheWindowBackRestoresItsPlace) {
    wm::Memory memory;
    memory.remember("1920x1080", at(100, 50, 1600, 900));
    write_memory(memory);
    auto* main = open_main();
    velmora::lib::prepare_main_window(*app_);
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 100, 50, 1600, 900); }));

    // A move by the test itself, which must not replace the record: the call back below still has
    // to return to (100,50).
    main->set_outer_position({300, 200});
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 300, 200, 1600, 900); }));

    test_support::LogCapture log;
    wm::glue::show_main_window(*app_, "双开唤回");
    EXPECT_TRUE(main->is_visible());
    ASSERT_TRUE(test_support::pump_until([&] { return stands_at(*main, 100, 50, 1600, 900); }))
        << wm::glue::describe_window_state(*main) << "\n"
        << fmt::format("{}", fmt::join(log.messages(), "\n"));
    // Logged before the correction, so it shows the moved position (300,200), not the restored
    // one.
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（双开唤回）：pos=(300,200) size=1600x900 屏=" +
                             screen_text() + " visible=true min=false max=false"));
    EXPECT_TRUE(log.contains(fmt::format(
        "[winpos] 纠偏（双开唤回，组合 1920x1080）：放回记录的屏 {} (100,50)；纠偏前 pos=(300,200)",
        screen_text())));

    // In place already: called back without a move.
    log.clear();
    wm::glue::show_main_window(*app_, "托盘菜单");
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（托盘菜单）"));
    // Needs the cleared log, since the correction line of the first call begins with the same
    // text.
    EXPECT_FALSE(log.contains("[winpos] 纠偏（"));
}
