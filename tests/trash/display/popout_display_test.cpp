// The pop-out window commands on a real shell: through the dispatcher, on
// the blocking pool, into windows the shell creates on its main thread.
// Runs under Xvfb with a window manager (the "trash_display" entry), since
// minimising and restoring need one; skips elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "command_invoker.h"
#include "display_fixture.h"
#include "lib/desktop_popout.h"
#include "shell/window.h"
#include "state/window_shell.h"

using namespace std::chrono_literals;

namespace {

class PopoutDisplay : public test_support::DisplayShell {
  protected:
    void SetUp() override {
        const char* flag = std::getenv("VL_TEST_WINDOW_MANAGER");
        if (!flag || std::string(flag) != "1")
            GTEST_SKIP() << "run by the trash_display entry, under a window manager";
        DisplayShell::SetUp();
        if (IsSkipped()) return;
        velmora::lib::register_window_shell(*app_);
        invoker_.states().manage(app_->states().try_get<velmora::state::WindowShell>());
    }

    // One command as the UI sends it; the main loop runs until it is answered.
    test_support::Answer call(const std::string& command, std::int64_t note_id) {
        test_support::ReplyRecorder recorder;
        auto inv = invoker_.invocation(command, nlohmann::json{{"noteId", note_id}}, recorder);
        EXPECT_TRUE(invoker_.dispatcher().dispatch_command(std::move(inv)));
        EXPECT_TRUE(test_support::pump_until([&] { return recorder.count() > 0; }))
            << command << " got no answer";
        invoker_.runtime().wait_idle();
        auto replies = recorder.replies();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? test_support::Answer{} : replies[0];
    }

    std::size_t windows_labelled(const std::string& label) {
        auto all = app_->windows();
        return std::count_if(all.begin(), all.end(), [&](auto* w) { return w->label() == label; });
    }

    // Asks for a tiny size; the window stays at its minimum. It opens larger
    // than that, so the resize shows once its size has changed.
    void check_minimum(velmora::shell::Window& w, unsigned min_width, unsigned min_height) {
        auto before = w.inner_size();
        w.set_logical_size(200, 150);
        ASSERT_TRUE(test_support::pump_until([&] {
            auto now = w.inner_size();
            return now.width != before.width || now.height != before.height;
        })) << w.label()
            << " kept its size " << before.width << "x" << before.height;
        auto size = w.inner_size();
        double scale = w.scale_factor();
        EXPECT_GE(size.width, static_cast<unsigned>(min_width * scale)) << w.label();
        EXPECT_GE(size.height, static_cast<unsigned>(min_height * scale)) << w.label();
    }

    test_support::CommandInvoker invoker_;
};

TEST_F(PopoutDisplay, OneWindowPerNoteAndKindBroughtBackWhenAskedAgain) {
    auto first = call("open_note_in_new_window", 12);
    ASSERT_TRUE(first.ok) << first.json_text;
    EXPECT_EQ(first.json_text, "null");
    velmora::shell::Window* note = app_->window("popout-note-12");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->title(), "笔记");
    EXPECT_TRUE(note->is_resizable());
    EXPECT_TRUE(note->is_decorated());
    ASSERT_TRUE(test_support::pump_until([&] { return note->is_visible(); }));
    EXPECT_NE(note->url().find("index.html#/notes/12"), std::string::npos) << note->url();

    note->minimize();
    ASSERT_TRUE(test_support::pump_until([&] { return note->is_minimized(); }));
    auto again = call("open_note_in_new_window", 12);
    ASSERT_TRUE(again.ok) << again.json_text;
    EXPECT_EQ(windows_labelled("popout-note-12"), 1u);
    EXPECT_EQ(app_->window("popout-note-12"), note);
    EXPECT_TRUE(test_support::pump_until([&] { return !note->is_minimized(); }));
    EXPECT_TRUE(note->is_visible());

    auto mindmap_answer = call("open_mindmap_in_new_window", 12);
    ASSERT_TRUE(mindmap_answer.ok) << mindmap_answer.json_text;
    velmora::shell::Window* mindmap = app_->window("popout-mindmap-12");
    ASSERT_NE(mindmap, nullptr);
    EXPECT_EQ(mindmap->title(), "思维导图");
    EXPECT_EQ(app_->windows().size(), 2u);
    ASSERT_TRUE(test_support::pump_until([&] { return mindmap->is_visible(); }));
    EXPECT_NE(mindmap->url().find("index.html#/mindmap-popout/12"), std::string::npos);

    check_minimum(*note, 720, 480);
    check_minimum(*mindmap, 480, 360);
}

}  // namespace
