// The window requests of the reminders on a real shell under Xvfb: the
// urgent reminder window as the scheduler asks for it, keeping a window on
// top, asking for the user's attention until the window is focused, and
// calling the main window back. Skips without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "display_fixture.h"
#include "lib/desktop_popout.h"
#include "services/task_reminder.h"
#include "shell/window.h"
#include "state/desktop_notifier.h"
#include "state/window_shell.h"

namespace {

namespace reminder = velmora::services::task_reminder;
using velmora::state::UserAttention;

// Requests go through the WindowShell state and name windows by label; the results are read from
// the shell window that app_ holds under that label.
class ReminderWindowsDisplay : public test_support::DisplayShell {
  protected:
    void SetUp() override {
        DisplayShell::SetUp();
        // The base SetUp can skip without stopping this one, and app_ is null in that case.
        if (IsSkipped()) return;
        velmora::lib::register_window_shell(*app_);
        shell_windows_ = app_->states().try_get<velmora::state::WindowShell>();
        ASSERT_NE(shell_windows_, nullptr);
    }

    // The label is built from the id, so 7 gives "emergency-7". GoogleTest's ASSERT macros need a
    // void function, so failures here are only recorded and callers must check for null
    // themselves.
    velmora::shell::Window* open_urgent(std::int64_t id) {
        auto made = shell_windows_->create_window(reminder::urgent_window_options(id));
        EXPECT_TRUE(made) << made.error();
        velmora::shell::Window* w = app_->window(reminder::urgent_window_label(id));
        EXPECT_NE(w, nullptr);
        if (w) {
            // Returns only after the window is visible or the wait has run out, so the tests do
            // not act on a window still being shown.
            EXPECT_TRUE(test_support::pump_until([&] { return w->is_visible(); }));
        }
        return w;
    }

    std::shared_ptr<velmora::state::WindowShell> shell_windows_;
};

TEST_F(ReminderWindowsDisplay, UrgentWindowIsUndecoratedOnTopInTheTaskBar) {
    EXPECT_NE(app_->states().try_get<velmora::state::DesktopNotifier>(), nullptr);
    velmora::shell::Window* w = open_urgent(7);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title(), "紧急待办提醒");
    EXPECT_FALSE(w->is_decorated());
    EXPECT_TRUE(w->is_resizable());
    EXPECT_TRUE(w->is_always_on_top());
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(w->gtk_window()));
    EXPECT_NE(w->url().find("index.html#/emergency-reminder/7"), std::string::npos) << w->url();

    EXPECT_TRUE(shell_windows_->set_always_on_top("emergency-7", false));
    EXPECT_FALSE(w->is_always_on_top());
    EXPECT_TRUE(shell_windows_->set_always_on_top("emergency-7", true));
    EXPECT_TRUE(w->is_always_on_top());

    // Neither label has a window here, as open_main is not called in this test. Each request must
    // report that with false.
    for (const char* missing : {"emergency-8", "main"}) {
        EXPECT_FALSE(shell_windows_->set_always_on_top(missing, true));
        EXPECT_FALSE(shell_windows_->request_user_attention(missing, UserAttention::Critical));
        EXPECT_FALSE(shell_windows_->bring_to_front(missing));
    }
}

TEST_F(ReminderWindowsDisplay, AttentionIsAskedUntilTheWindowIsFocused) {
    velmora::shell::Window* first = open_urgent(1);
    velmora::shell::Window* second = open_urgent(2);
    ASSERT_TRUE(first && second);
    // The window opened last takes the focus, which leaves the first one unfocused. Without this
    // wait the focus could still change while attention is being asked for.
    ASSERT_TRUE(test_support::pump_until([&] { return second->is_focused(); }));
    EXPECT_TRUE(shell_windows_->request_user_attention("emergency-1", UserAttention::Critical));
    EXPECT_TRUE(gtk_window_get_urgency_hint(first->gtk_window()));
    // The window that has the focus needs no attention.
    EXPECT_TRUE(shell_windows_->request_user_attention("emergency-2", UserAttention::Critical));
    // The request reports success because the window exists, yet sets no hint.
    EXPECT_FALSE(gtk_window_get_urgency_hint(second->gtk_window()));

    EXPECT_TRUE(shell_windows_->bring_to_front("emergency-1"));
    ASSERT_TRUE(test_support::pump_until([&] { return first->is_focused(); }));
    // Checked only after the focus has arrived, since gaining the focus is what ends the request.
    EXPECT_FALSE(gtk_window_get_urgency_hint(first->gtk_window()));
}

TEST_F(ReminderWindowsDisplay, MainWindowIsCalledBackWithTheReason) {
    velmora::shell::Window* main = open_main();
    ASSERT_NE(main, nullptr);
    // Hidden at first, so becoming visible later can only come from the call back.
    ASSERT_FALSE(main->is_visible());
    test_support::LogCapture log;
    // prepare_main_window has not run here, so showing the window and logging the reason must work
    // without a restored placement.
    shell_windows_->show_main_window("待办提醒");
    ASSERT_TRUE(test_support::pump_until([&] { return main->is_visible(); }));
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（待办提醒）"));
}

}  // namespace
