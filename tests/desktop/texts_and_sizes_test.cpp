// The log texts of the window memory, the default window size and the
// logical/physical conversions, and the tray's update status item.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/desktop_window.h"
#include "lib/desktop_window_size.h"
#include "tray/status.h"
#include "util/local_time.h"
#include "window_memory/glue.h"

using velmora::window_memory::MonitorKey;
using velmora::window_memory::Placement;
namespace glue = velmora::window_memory::glue;
namespace cw = velmora::commands::window;

// Checks small functions against literal values: texts for monitors and placements, window size
// arithmetic, the millisecond clock, and the tray's update label with the reader of the event
// behind it. No shell or database is needed, and the tests share no state, so each can run alone.
// Most are tables whose rows sit on the edges of a rule, such as a limit just met or a count that
// would overflow.
TEST(WinposTexts, MonitorsPlacementsAndMarkedLists) {
    MonitorKey dp{"DP-1", 0, 0, 2560, 1440};
    MonitorKey unnamed{std::nullopt, -1920, 180, 1920, 1080};
    EXPECT_EQ(glue::describe_monitor(dp), "DP-1@(0,0) 2560x1440");
    EXPECT_EQ(glue::describe_monitor(unnamed), "?@(-1920,180) 1920x1080");

    EXPECT_EQ(glue::describe_placement(Placement{dp, 100, -16, 1600, 900, false}),
              "屏 DP-1@(0,0) 2560x1440 偏移(100,-16) 1600x900");
    EXPECT_EQ(glue::describe_placement(Placement{unnamed, 0, 0, 1920, 1080, true}),
              "屏 ?@(-1920,180) 1920x1080 偏移(0,0) 1920x1080 最大化");

    // Sorted in byte order ("?" before "D"), "|" between.
    EXPECT_EQ(cw::describe_monitors({dp, unnamed}), "?@-1920,180,1920x1080|DP-1@0,0,2560x1440");
    EXPECT_EQ(cw::describe_monitors({}), "");

    // In the shell's order; "[主]" only for a monitor equal in every field.
    EXPECT_EQ(cw::describe_monitors_marked({dp, unnamed}, dp),
              "[主]DP-1@(0,0) 2560x1440, ?@(-1920,180) 1920x1080");
    // One pixel in x is enough to lose the mark, although name and size still agree.
    MonitorKey dp_moved = dp;
    dp_moved.x = 1;
    EXPECT_EQ(cw::describe_monitors_marked({dp, unnamed}, dp_moved),
              "DP-1@(0,0) 2560x1440, ?@(-1920,180) 1920x1080");
    EXPECT_EQ(cw::describe_monitors_marked({unnamed}, std::nullopt), "?@(-1920,180) 1920x1080");
}

TEST(DefaultWindowSize, FromTheMonitorsLogicalSize) {
    struct Case {
        double w, h, dw, dh;
    };
    // Large monitors meet an upper bound of 1700x1050, which is why 2560x1440 and 3840x2160 give
    // the same size. For 1920x1080 the height is 0.91 of 1080, 982.8, just as the 819 below is
    // 0.91 of 900.
    const std::vector<Case> cases = {
        {1920, 1080, 1524, 982.8},  {2560, 1440, 1700, 1050},
        {1366, 768, 1297.7, 729.6}, {1280, 800, 1216, 760},  // 0.95 of each: the screen is small
        {1600, 900, 1520, 830},  // height: max(min(819, 804), 830) = 830 < 855
        {3840, 2160, 1700, 1050},
    };
    for (const Case& c : cases) {
        auto [w, h] = velmora::services::window_size::default_window_size(c.w, c.h);
        // The tolerance is for products such as 0.95 * 1366 = 1297.7, which a double cannot hold
        // exactly.
        EXPECT_NEAR(w, c.dw, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(h, c.dh, 1e-9) << c.w << "x" << c.h;
    }
}

TEST(LogicalSize, ConversionsComparisonAndPlausibility) {
    using velmora::shell::PhysicalSize;
    auto phys = [](double w, double h, double s) {
        PhysicalSize p = cw::logical_to_physical(w, h, s);
        return std::make_pair(p.width, p.height);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(phys(1524, 982.8, 1), std::make_pair(1524u, 983u));
    // 982.8 * 2 = 1965.6, rounded to 1966.
    EXPECT_EQ(phys(1524, 982.8, 2), std::make_pair(3048u, 1966u));
    EXPECT_EQ(phys(100.5, 0.25, 1), std::make_pair(101u, 1u));  // halves away from zero; at least 1
    EXPECT_EQ(phys(1000, 700, 1.25), std::make_pair(1250u, 875u));
    EXPECT_EQ(phys(1000, 700, nan), std::make_pair(1000u, 700u));  // bad scale counts as 1
    EXPECT_EQ(phys(1000, 700, -2), std::make_pair(1000u, 700u));
    EXPECT_EQ(phys(nan, -5, 1), std::make_pair(1u, 1u));
    // Infinity is treated as unusable and becomes 1, whereas a finite value that is too large is
    // held at the greatest 32-bit number.
    EXPECT_EQ(phys(inf, 1e12, 1), std::make_pair(1u, 4294967295u));

    EXPECT_FALSE(cw::size_differs(1400, 800, 1400, 800));
    EXPECT_FALSE(cw::size_differs(1428, 816, 1400, 800));  // exactly 2 %
    // 29 / 1400 is about 2.07 %, just over the limit, which itself does not count as a difference.
    EXPECT_TRUE(cw::size_differs(1429, 800, 1400, 800));
    // One axis is enough, and shrinking counts like growing: 17 / 800 = 2.125 %.
    EXPECT_TRUE(cw::size_differs(1400, 783, 1400, 800));
    EXPECT_FALSE(cw::size_differs(nan, 800, 1400, 800));  // an unmeasured value is skipped
    EXPECT_FALSE(cw::size_differs(5000, 800, 0, 800));    // and so is a bad baseline

    EXPECT_TRUE(cw::is_plausible_logical_size(1080, 640));
    // The lower bound for the width is inclusive: 1080 passes and 1079.9 does not.
    EXPECT_FALSE(cw::is_plausible_logical_size(1079.9, 640));
    EXPECT_FALSE(cw::is_plausible_logical_size(800, 600));
    EXPECT_FALSE(cw::is_plausible_logical_size(inf, 700));
}

TEST(NowMillis, IsTheUnixClock) {
    auto before =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    auto now = velmora::util::now_millis();
    EXPECT_GE(now, before);
    // The difference is unsigned, so a clock behind `before` would wrap to a huge number and fail
    // here too. A minute leaves room for a slow machine.
    EXPECT_LT(now - before, 60'000u);
}

TEST(TrayUpdateStatus, LabelsByPhase) {
    using velmora::tray::StatusItem;
    using velmora::tray::update_status_text;
    struct Case {
        const char* phase;
        std::optional<std::string> version;
        std::uint64_t downloaded, total;
        // No value means that the menu shows no status entry; otherwise the label and whether it
        // can be clicked.
        std::optional<StatusItem> item;
    };
    // A total of 0 leaves the percentage out, which also avoids dividing by zero. 2048 of 1024 is
    // held at 100%, and 1023 of 1024 is cut down to 99%, so 100% never appears early. With
    // UINT64_MAX as total, multiplying by 100 in 64 bits would overflow; half of it, rounded down,
    // lies just under 50% and gives 49%.
    const std::vector<Case> cases = {
        {"downloading", "3.6.0", 0, 0, StatusItem{"正在下载更新", false}},
        {"downloading", "3.6.0", 512, 1024, StatusItem{"正在下载更新 50%", false}},
        {"downloading", "3.6.0", 2048, 1024, StatusItem{"正在下载更新 100%", false}},
        {"downloading", "3.6.0", 1023, 1024, StatusItem{"正在下载更新 99%", false}},
        {"downloading", "3.6.0", UINT64_MAX / 2, UINT64_MAX, StatusItem{"正在下载更新 49%", false}},
        {"verifying", "3.6.0", 1024, 1024, StatusItem{"正在校验更新包…", false}},
        {"paused", "3.6.0", 256, 1024, StatusItem{"更新下载已暂停 25%，继续…", true}},
        {"paused", "3.6.0", 256, 0, StatusItem{"更新下载已暂停，继续…", true}},
        {"ready", "3.6.0", 1024, 1024, StatusItem{"重启更新到 3.6.0", true}},
        {"ready", std::nullopt, 1024, 1024, StatusItem{"重启更新到 新版本", true}},
        {"error", std::nullopt, 0, 0, StatusItem{"更新下载失败，查看…", true}},
        {"idle", std::nullopt, 0, 0, std::nullopt},
        {"checking", std::nullopt, 0, 0, std::nullopt},
        {"available", "3.6.0", 0, 0, std::nullopt},
        {"installing", "3.6.0", 1024, 1024, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(update_status_text(c.phase, c.version, c.downloaded, c.total), c.item) << c.phase;
}

TEST(TrayUpdateStatus, ReadsTheUpdaterStateEvent) {
    using velmora::tray::read_updater_state;
    // The unknown key "speed" does no harm, and a null version is read as no version.
    auto view = read_updater_state(nlohmann::json::parse(
        R"({"phase":"downloading","version":null,"body":null,"downloaded":5,"total":10,"speed":1})"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->phase, "downloading");
    EXPECT_EQ(view->version, std::nullopt);
    EXPECT_EQ(view->downloaded, 5u);
    EXPECT_EQ(view->total, 10u);
    // Each payload breaks one rule: not an object, no phase, no version key, a version that is a
    // number, a negative count, a count given as text. So version may be null but not absent.
    for (const char* bad : {R"("ready")", R"({"version":"1","downloaded":0,"total":0})",
                            R"({"phase":"ready","downloaded":0,"total":0})",
                            R"({"phase":"ready","version":1,"downloaded":0,"total":0})",
                            R"({"phase":"ready","version":null,"downloaded":-1,"total":0})",
                            R"({"phase":"ready","version":null,"downloaded":0,"total":"9"})"})
        EXPECT_FALSE(read_updater_state(nlohmann::json::parse(bad))) << bad;
}
