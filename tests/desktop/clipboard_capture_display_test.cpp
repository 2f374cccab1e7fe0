// The clipboard's text as quick capture reads it, on a real X display: a
// text, an empty text and an empty clipboard (no owner) are texts; an image
// or data of another kind is a failed read with its reason, and quick
// capture tells the two apart in its log lines (the notifications are
// checked with the real program and dunst by shortcuts_display.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "display_fixture.h"
#include "lib/desktop_shortcut.h"
#include "shell/plugin_clipboard.h"
#include "state/app_state.h"

namespace {

GtkClipboard* board() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

void put_image() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 3);
    gdk_pixbuf_fill(pixbuf, 0xff0000ff);
    gtk_clipboard_set_image(board(), pixbuf);
    g_object_unref(pixbuf);
}

void put_other_kind() {
    static const GtkTargetEntry kTarget = {const_cast<gchar*>("application/x-vl-test"), 0, 0};
    gtk_clipboard_set_with_data(
        board(), &kTarget, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>("x"), 1);
        },
        nullptr, nullptr);
}

void put_text(const char* text) {
    gtk_clipboard_set_text(board(), text, -1);
}

// Nothing holds the selection any more.
void release() {
    put_text("x");
    gtk_clipboard_clear(board());
}

struct Case {
    const char* name;
    std::function<void()> put;
    std::optional<std::string> text;  // none: the read fails
    std::string refusal;
    std::string capture_line;  // what quick capture logs
};

const std::vector<Case>& cases() {
    static const std::string kEmpty = "[quick_capture] 创建笔记失败: 参数无效: 剪贴板内容为空";
    static const std::vector<Case> all = {
        {"text", [] { put_text("  买牛奶。\n第二行\n"); }, "  买牛奶。\n第二行\n", "",
         "[quick_capture] 已创建笔记 #"},
        {"empty text", [] { put_text(""); }, "", "", kEmpty},
        {"no owner", release, "", "", kEmpty},
        {"image", put_image, std::nullopt, "剪贴板里是图片，不是文本",
         "[quick_capture] 读取剪贴板失败: 剪贴板里是图片，不是文本"},
        {"other kind", put_other_kind, std::nullopt, "剪贴板里没有文本",
         "[quick_capture] 读取剪贴板失败: 剪贴板里没有文本"},
    };
    return all;
}

class ClipboardDisplay : public test_support::DisplayShell {};

}  // namespace

TEST_F(ClipboardDisplay, AFailedReadIsToldApartFromAnEmptyClipboard) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        c.put();
        std::optional<std::expected<std::string, std::string>> read;
        velmora::shell::request_clipboard_text(
            [&](std::expected<std::string, std::string> text) { read = std::move(text); });
        ASSERT_TRUE(test_support::pump_until([&] { return read.has_value(); }));
        if (c.text) {
            ASSERT_TRUE(read->has_value()) << read->error();
            EXPECT_EQ(**read, *c.text);
        } else {
            ASSERT_FALSE(read->has_value()) << **read;
            EXPECT_EQ(read->error(), c.refusal);
        }
    }
}

TEST_F(ClipboardDisplay, QuickCaptureLogsAFailedReadApartFromAnEmptyClipboard) {
    test_support::TempDir data;
    auto db = velmora::database::DbHandle::open(data.file("app.db"));
    ASSERT_TRUE(db) << db.error().display();
    auto state = std::make_shared<velmora::state::AppState>();
    state->db = std::move(*db);
    app_->states().manage(state);

    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        c.put();
        test_support::LogCapture log;
        velmora::services::shortcut::quick_capture(*app_);
        EXPECT_TRUE(test_support::pump_until([&] { return log.contains(c.capture_line); }))
            << fmt::format("{}", fmt::join(log.messages(), "\n"));
        EXPECT_EQ(log.count("[quick_capture]"), 1u);
    }
}
