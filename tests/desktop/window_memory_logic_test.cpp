// The window memory's pure computations: combination keys, recognising a
// saved monitor, fitting and placing the window, and the memory's store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window_memory/logic.h"
#include "window_memory/records.h"

using velmora::shell::Monitor;
using velmora::window_memory::Memory;
using velmora::window_memory::MonitorKey;
using velmora::window_memory::Placement;
namespace logic = velmora::window_memory::logic;

namespace {

// Checks the window memory's arithmetic and bookkeeping on hand-made values. The free functions
// are driven mostly by tables that pair an input with its exact result, built from two small
// constructors: key for a monitor's identity and live for a connected monitor with a work area.
// The limits tested for single offsets return in the placement cases as screen coordinates. The
// last two tests watch a Memory's clock and what it drops when full, where the order of the
// remember calls decides the result.
MonitorKey key(std::optional<std::string> name, int x, int y, unsigned w, unsigned h) {
    return MonitorKey{std::move(name), x, y, w, h};
}

// The work area starts at the monitor's own origin and only its size is free, so it models a panel
// at the right or bottom edge: 1920x1080 with a work area of 1920x1040 leaves 40 pixels at the
// bottom.
Monitor live(std::optional<std::string> name, int x, int y, unsigned w, unsigned h, unsigned work_w,
             unsigned work_h) {
    Monitor m;
    m.name = std::move(name);
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.work_x = x;
    m.work_y = y;
    m.work_width = work_w;
    m.work_height = work_h;
    return m;
}

}  // namespace

// Swapping or moving the monitors must not change the key, or a saved layout would no longer be
// found. Two equal monitors still count twice, and no monitors give an empty key.
TEST(ComboKey, SortsTheSizesAndIgnoresNamesAndPositions) {
    struct Case {
        std::vector<MonitorKey> monitors;
        std::string key;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{key("eDP-1", 0, 0, 1920, 1080)}, "1920x1080"},
        {{key("DP-1", 0, 0, 2560, 1440), key("eDP-1", 2560, 0, 1920, 1080)}, "1920x1080+2560x1440"},
        {{key(std::nullopt, -1920, 300, 1920, 1080), key("X", 0, 0, 2560, 1440)},
         "1920x1080+2560x1440"},
        {{key("A", 0, 0, 1920, 1080), key("B", 1920, 0, 1920, 1080)}, "1920x1080+1920x1080"},
        // Byte order, not numeric order: "1024..." sorts before "800...".
        {{key("A", 0, 0, 800, 600), key("B", 800, 0, 1024, 768)}, "1024x768+800x600"},
    };
    for (const Case& c : cases) EXPECT_EQ(logic::combo_key(c.monitors), c.key);
}

// The rows show the order of the passes: name with size, position with size, then name alone. The
// saved DP-1 at 100,100 with 1024x768 shares nothing but its name with the live one, so the last
// pass finds it.
TEST(FindMonitor, ThreePassesInTheShellsOrder) {
    const std::vector<MonitorKey> monitors = {
        key("DP-1", 0, 0, 2560, 1440),
        key("eDP-1", 2560, 0, 1920, 1080),
        key(std::nullopt, 4480, 0, 1280, 1024),
    };
    struct Case {
        const char* what;
        MonitorKey saved;
        std::optional<MonitorKey> found;
    };
    const std::vector<Case> cases = {
        {"same name and size, moved", key("eDP-1", -1920, 0, 1920, 1080), monitors[1]},
        {"other name, same position and size", key("HDMI-2", 2560, 0, 1920, 1080), monitors[1]},
        {"same name, other position and size", key("DP-1", 100, 100, 1024, 768), monitors[0]},
        {"unnamed saved key, same position and size", key(std::nullopt, 4480, 0, 1280, 1024),
         monitors[2]},
        {"unnamed saved key, moved", key(std::nullopt, 0, 900, 1280, 1024), std::nullopt},
        {"unnamed saved key never matches by name", key(std::nullopt, 7, 7, 7, 7), std::nullopt},
        {"unknown name, unknown place", key("VGA-1", 9000, 0, 800, 600), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logic::find_monitor(c.saved, monitors), c.found) << c.what;

    // The name-and-size pass wins over an earlier monitor at the same position.
    const std::vector<MonitorKey> swapped = {key("B", 0, 0, 1920, 1080),
                                             key("A", 1920, 0, 1920, 1080)};
    // B stands exactly where A was saved and comes first in the list, so one loop trying both
    // rules on each monitor would return B.
    EXPECT_EQ(logic::find_monitor(key("A", 0, 0, 1920, 1080), swapped), swapped[1]);
    // An unnamed live monitor is no match for a name.
    EXPECT_EQ(logic::find_monitor(key("A", 5, 5, 10, 10), {key(std::nullopt, 0, 0, 99, 99)}),
              std::nullopt);
}

// A name alone is not enough here, unlike in find_monitor: the same name with 20x10 instead of
// 10x10 is another monitor. Two missing names do not count as equal, so the last pair, 5 pixels
// apart, differs.
TEST(SameMonitor, NameAndSizeOrPositionAndSize) {
    EXPECT_TRUE(logic::same_monitor(key("A", 0, 0, 10, 10), key("A", 50, 50, 10, 10)));
    EXPECT_TRUE(logic::same_monitor(key("A", 0, 0, 10, 10), key("B", 0, 0, 10, 10)));
    EXPECT_FALSE(logic::same_monitor(key("A", 0, 0, 10, 10), key("A", 0, 0, 20, 10)));
    EXPECT_FALSE(
        logic::same_monitor(key(std::nullopt, 0, 0, 10, 10), key(std::nullopt, 5, 0, 10, 10)));
}

// A size within the limit stays and a larger one is cut: 2000x1200 on A becomes 1920x1040, the
// work area and not the full 1920x1080.
TEST(FitSize, CutsToTheWorkAreaOfTheEqualLiveMonitor) {
    const std::vector<Monitor> monitors = {
        live("A", 0, 0, 1920, 1080, 1920, 1040),
        live("B", 1920, 0, 2560, 1440, 2500, 1400),
    };
    struct Case {
        MonitorKey target;
        unsigned w, h;
        std::pair<unsigned, unsigned> fitted;
    };
    const std::vector<Case> cases = {
        {key("A", 0, 0, 1920, 1080), 1600, 900, {1600, 900}},
        {key("A", 0, 0, 1920, 1080), 2000, 1200, {1920, 1040}},
        {key("B", 1920, 0, 2560, 1440), 2560, 1440, {2500, 1400}},
        // Not equal in every field (another name): the target's own size.
        {key("C", 1920, 0, 2560, 1440), 3000, 1500, {2560, 1440}},
        {key("A", 0, 0, 1280, 720), 1600, 900, {1280, 720}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logic::fit_size(monitors, c.target, c.w, c.h), c.fitted) << c.target.w;
}

// A window smaller than the monitor has its offset held between -16 and m - s + 16; one as large
// or larger goes to 0. With s 1919 and m 1920 the upper limit is 1 + 16 = 17, so 18 comes back as
// 17.
TEST(ClampOffset, AtMostSixteenPixelsOverAnEdge) {
    struct Case {
        int r, s, m, out;
    };
    const std::vector<Case> cases = {
        {100, 1600, 1920, 100},  // fits as it is
        {-16, 1600, 1920, -16},  // 16 over the left edge
        {-17, 1600, 1920, -16}, {-5000, 1600, 1920, -16},
        {336, 1600, 1920, 336},  // 16 over the right edge: 1920 - 1600 + 16
        {337, 1600, 1920, 336}, {9000, 1600, 1920, 336},
        {250, 1920, 1920, 0},  // exactly as wide as the monitor
        {-40, 2500, 1920, 0},  // wider than the monitor
        {5, 1919, 1920, 5},     {17, 1919, 1920, 17},
        {18, 1919, 1920, 17},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logic::clamp_offset(c.r, c.s, c.m), c.out) << c.r << " " << c.s << " " << c.m;
}

// Each axis is clamped by itself, then added to the monitor's origin. For -300, 900 with 1600x900,
// x becomes -16 and 2560 - 16 = 2544; y is held to 1080 - 900 + 16 = 196 and 200 + 196 = 396.
TEST(PlacePosition, OffsetsOnTheTargetsFullSize) {
    MonitorKey laptop = key("eDP-1", 2560, 200, 1920, 1080);
    EXPECT_EQ(logic::place_position(laptop, 100, 50, 1600, 900), std::make_pair(2660, 250));
    EXPECT_EQ(logic::place_position(laptop, -300, 900, 1600, 900), std::make_pair(2544, 396));
    EXPECT_EQ(logic::place_position(laptop, 77, 77, 1920, 1200), std::make_pair(2560, 200));
    MonitorKey left = key("L", -1920, -100, 1920, 1080);
    EXPECT_EQ(logic::place_position(left, 0, 0, 800, 600), std::make_pair(-1920, -100));
}

// The clock rises by one with each remember call and is stamped on the layout as used, so the
// smallest stamp marks the layout left unused the longest.
TEST(MemoryRemember, StoresWithTheClockAndKeepsSixteenLayouts) {
    Memory memory;
    Placement p{key("A", 0, 0, 1920, 1080), 100, 50, 1600, 900, false};
    memory.remember("1920x1080", p);
    EXPECT_EQ(memory.clock, 1u);
    EXPECT_EQ(memory.layouts.at("1920x1080").used, 1u);
    Placement q = p;
    q.rel_x = 7;
    memory.remember("1920x1080", q);  // replaces, with a new clock
    EXPECT_EQ(memory.layouts.size(), 1u);
    EXPECT_EQ(memory.layouts.at("1920x1080").placement, q);
    EXPECT_EQ(memory.layouts.at("1920x1080").used, 2u);

    // Stamps k100 to k114 with 3 to 17, beside 1920x1080 with 2.
    for (int i = 0; i < 15; ++i) memory.remember("k" + std::to_string(100 + i), p);
    ASSERT_EQ(memory.layouts.size(), 16u);  // the limit itself stays
    memory.remember("1920x1080", p);        // touches the oldest: now k100 is the oldest
    // The seventeenth layout takes stamp 19 and pushes out the smallest one, k100 with 3;
    // 1920x1080 now holds 18.
    memory.remember("z-17th", p);
    EXPECT_EQ(memory.layouts.size(), 16u);
    EXPECT_FALSE(memory.layouts.contains("k100"));
    EXPECT_TRUE(memory.layouts.contains("1920x1080"));
    EXPECT_TRUE(memory.layouts.contains("z-17th"));
    // 2 + 15 + 1 + 1 calls: replacing a key advances the clock as much as adding one.
    EXPECT_EQ(memory.clock, 19u);
}

TEST(MemoryRemember, AmongEqualUseTheFirstKeyGoes) {
    // Hand-made memory (from a file) with equal clock values.
    Memory memory;
    Placement p{key("A", 0, 0, 1, 1), 0, 0, 1, 1, false};
    // Filled directly, since remember would give each key its own stamp. The keys run from a to p,
    // exactly the limit.
    for (char c = 'a'; c < 'a' + 16; ++c) memory.layouts[std::string(1, c)] = {p, 5};
    memory.clock = 5;
    // zz is stamped 6, above the shared 5, so the tie is among the old sixteen and a, first in key
    // order, is dropped.
    memory.remember("zz", p);
    EXPECT_EQ(memory.layouts.size(), 16u);
    EXPECT_FALSE(memory.layouts.contains("a"));
    EXPECT_TRUE(memory.layouts.contains("b"));
}
