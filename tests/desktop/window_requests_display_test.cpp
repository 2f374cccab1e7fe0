// What the window system makes of a request to keep a window above or to
// give it a size, on a real shell: a window not on screen takes both at
// once; a shown window answers when X has carried them out, and a request
// it cannot carry out (no window manager to keep a window above, a size
// below the window's minimum) is reported as refused, also in the log line
// of the DPI correction that asked. Run without a window manager by the
// "desktop_display" entry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "display_fixture.h"
#include "lib/desktop_window_size.h"

namespace cw = velmora::commands::window;
using velmora::shell::PhysicalSize;
using velmora::shell::Window;

namespace {

// The outcome of one request, once it has come.
struct Outcome {
    std::optional<std::expected<void, std::string>> value;
    velmora::shell::WindowOutcome sink() {
        return [this](std::expected<void, std::string> v) { value = std::move(v); };
    }
    bool arrived() const { return value.has_value(); }
    bool carried_out() const { return value && value->has_value(); }
    std::string refusal() const { return value && !value->has_value() ? value->error() : ""; }
};

class WindowRequestDisplay : public test_support::DisplayShell {};

}  // namespace

TEST_F(WindowRequestDisplay, ASizeIsAnsweredWhenTakenAndRefusedBelowTheMinimum) {
    Window* main = open_main();
    ASSERT_TRUE(main);
    Outcome hidden;
    main->set_inner_size({1300, 800}, hidden.sink());
    EXPECT_TRUE(hidden.carried_out()) << "a window not on screen keeps the size for its mapping";

    main->show();
    ASSERT_TRUE(test_support::pump_until([&] { return on_screen(*main); }));
    Outcome taken;
    main->set_inner_size({1400, 850}, taken.sink());
    ASSERT_TRUE(test_support::pump_until([&] { return taken.arrived(); }));
    EXPECT_TRUE(taken.carried_out()) << taken.refusal();
    EXPECT_EQ(main->inner_size().width, 1400u);

    // A newer request answers the pending one; the main window's minimum
    // (1080x640) keeps it from 600x400.
    Outcome replaced, too_small;
    main->set_inner_size({1500, 900}, replaced.sink());
    main->set_inner_size({600, 400}, too_small.sink());
    EXPECT_EQ(replaced.refusal(), "已被随后的尺寸请求取代");
    ASSERT_TRUE(test_support::pump_until([&] { return too_small.arrived(); }));
    EXPECT_EQ(too_small.refusal(), "窗口未在 2000 毫秒内变为 600x400（现为 1080x640）");

    // The cross-DPI correction asks for the baseline and logs the refusal.
    {
        std::lock_guard lock(cw::logical_size_lock());
        cw::logical_size_baseline() = cw::LogicalSize{700, 500};
    }
    test_support::LogCapture log;
    cw::correct_cross_dpi(*app_, *main, false);
    EXPECT_TRUE(test_support::pump_until([&] {
        return log.contains(
            "[window] 跨 DPI 校正下发尺寸失败: 窗口未在 2000 毫秒内变为 700x500（现为 1080x640）");
    })) << fmt::format("{}", fmt::join(log.messages(), "\n"));

    // A window that goes away answers what it was still waiting for.
    Outcome pending;
    main->set_inner_size({1600, 900}, pending.sink());
    main->destroy();
    EXPECT_EQ(pending.refusal(), "窗口已关闭");
}

TEST_F(WindowRequestDisplay, WithoutAWindowManagerKeepingAboveIsRefusedAndTakenBack) {
    Window* main = open_main();
    ASSERT_TRUE(main);
    Outcome hidden;
    main->set_always_on_top(true, hidden.sink());
    EXPECT_TRUE(hidden.carried_out()) << "a window not on screen takes the state when mapped";
    main->set_always_on_top(false);

    main->show();
    ASSERT_TRUE(test_support::pump_until([&] { return on_screen(*main); }));
    Outcome refused;
    main->set_always_on_top(true, refused.sink());
    EXPECT_TRUE(main->is_always_on_top()) << "while the window manager has not answered";
    ASSERT_TRUE(test_support::pump_until([&] { return refused.arrived(); }));
    EXPECT_EQ(refused.refusal(), "窗口管理器未在 2000 毫秒内置顶窗口");
    EXPECT_FALSE(main->is_always_on_top());
}
