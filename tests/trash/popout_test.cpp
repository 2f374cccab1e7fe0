// The pop-out window commands against a window shell of the test's own:
// which window is asked for, when an existing one is brought forward
// instead, and what the UI gets when the shell refuses.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "state/window_shell.h"
#include "trash_fixture.h"

namespace {

// Runs the two pop-out commands against an in-memory shell that records requests instead of
// opening windows. FakeShell keeps the options it was given in a map by label, and the labels it
// raised in a list. Popout puts it in the invoker's states before each test, so a command ends in
// it and the test reads back what was recorded. Setting refusal turns later creations into errors;
// the last test runs with no shell at all.
class FakeShell : public velmora::state::WindowShell {
  public:
    // An unknown label gives false and leaves raised alone, so raised lists just the requests that
    // found a window.
    bool bring_to_front(std::string_view label) override {
        std::lock_guard lock(mutex_);
        if (!windows.count(std::string(label))) return false;
        raised.emplace_back(label);
        return true;
    }
    bool set_always_on_top(std::string_view, bool) override { return false; }
    bool request_user_attention(std::string_view, velmora::state::UserAttention) override {
        return false;
    }
    void show_main_window(std::string_view) override {}
    std::expected<void, std::string> create_window(
        const velmora::state::WebviewWindowOptions& wanted) override {
        std::lock_guard lock(mutex_);
        // Checked before the map is touched, so a refused window leaves no entry behind.
        if (refusal) return std::unexpected(*refusal);
        // emplace keeps the first options stored under a label; a repeated creation would show as
        // a label absent from raised, not as a larger map.
        windows.emplace(wanted.label, wanted);
        return {};
    }

    std::map<std::string, velmora::state::WebviewWindowOptions> windows;
    std::vector<std::string> raised;
    std::optional<std::string> refusal;

  private:
    std::mutex mutex_;
};

class Popout : public trash_test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // States are looked up by type, so the fake goes in under the interface type. shell_ stays
        // shared with the test, which reads the records through it.
        invoker_.states().manage<velmora::state::WindowShell>(shell_);
    }
    std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
};

TEST_F(Popout, OneWindowPerNoteAndKindAskingAgainBringsItForward) {
    test_support::LogCapture log;
    // No note 12 exists: the window opens all the same.
    EXPECT_TRUE(ok("open_note_in_new_window", {{"noteId", 12}}).is_null());
    EXPECT_TRUE(ok("open_note_in_new_window", {{"noteId", 12}}).is_null());
    EXPECT_TRUE(ok("open_mindmap_in_new_window", {{"noteId", 12}}).is_null());
    ASSERT_EQ(shell_->windows.size(), 2u);
    // Three calls, two windows: the first and third create, the second finds its label and raises
    // it. The kind is part of the label, so note 12 can have one of each.
    EXPECT_EQ(shell_->raised, (std::vector<std::string>{"popout-note-12"}));
    // Exactly one line for two calls: raising an existing window does not log an opening.
    EXPECT_EQ(log.count("[popout] 打开笔记新窗口: label=popout-note-12 note_id=12"), 1u);
    EXPECT_TRUE(log.contains("[popout] 打开思维导图新窗口: label=popout-mindmap-12 note_id=12"));

    const auto& note = shell_->windows.at("popout-note-12");
    EXPECT_EQ(note.url, "index.html#/notes/12");
    EXPECT_EQ(note.title, "笔记");
    EXPECT_EQ(std::pair(note.width, note.height), std::pair(1200.0, 780.0));
    // Both minimums are optional values, so the dereference relies on the command having set them.
    EXPECT_EQ(std::pair(*note.min_width, *note.min_height), std::pair(720.0, 480.0));
    EXPECT_TRUE(note.center && note.resizable && note.decorations && note.focus && note.visible);

    const auto& mindmap = shell_->windows.at("popout-mindmap-12");
    EXPECT_EQ(mindmap.url, "index.html#/mindmap-popout/12");
    EXPECT_EQ(mindmap.title, "思维导图");
    EXPECT_EQ(std::pair(mindmap.width, mindmap.height), std::pair(960.0, 720.0));
    EXPECT_EQ(std::pair(*mindmap.min_width, *mindmap.min_height), std::pair(480.0, 360.0));
}

TEST_F(Popout, ARefusedWindowFailsWithTheShellsText) {
    shell_->refusal = "no display";
    EXPECT_EQ(error("open_note_in_new_window", {{"noteId", 3}}),
              "pop-out 窗口创建失败: no display");
    EXPECT_EQ(error("open_mindmap_in_new_window", {{"noteId", 3}}),
              "思维导图 pop-out 窗口创建失败: no display");
    // A wrongly typed id fails while the arguments are read, so the refusal still set above does
    // not appear in the text.
    EXPECT_EQ(error("open_note_in_new_window", {{"noteId", "3"}}),
              "invalid args `noteId` for command `open_note_in_new_window`: invalid type: string "
              "\"3\", expected i64");
}

TEST(PopoutWithoutShell, FailsLikeARefusedWindow) {
    test_support::CommandInvoker invoker;
    auto out = invoker.call("open_note_in_new_window", {{"noteId", 1}});
    ASSERT_TRUE(out.answered_once());
    EXPECT_EQ(out.answer().error(), "pop-out 窗口创建失败: 窗口外壳未就绪");
}

}  // namespace
