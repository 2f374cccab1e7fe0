// The clipboard and the dialogs on a real display. Dialogs are answered by
// the test the way a user would: it finds the dialog window and responds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "display.h"
#include "fake_app.h"
#include "shell/plugin_clipboard.h"
#include "shell/plugin_dialog.h"

using namespace velmora::shell;
using OJson = nlohmann::ordered_json;

namespace {

// Plugin commands run against real GTK objects, and the tests read the outcome from GTK or from
// the command's answer. A dialog answers through a callback, so the helper starts the command,
// runs the main loop until a dialog is visible, acts on it and runs the loop again until the
// answer is there. Each test needs a display and checks for one first. The lookup returns the last
// visible dialog it meets, so only one should be open at a time; it frees the list but not the
// widgets, which GTK owns.
GtkWidget* find_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(windows);
    return found;
}

// Starts the call, waits for its dialog, lets `respond` act on it and
// returns the answer.
PluginAnswer answer_dialog(App& app, Plugin& plugin, const std::string& command,
                           nlohmann::json args, const std::function<void(GtkWidget*)>& respond) {
    std::optional<PluginAnswer> answer;
    for (auto& [name, handler] : plugin.commands()) {
        // A command the plugin does not have starts nothing, so the helper ends with the no dialog
        // error once the wait gives up.
        if (name != command) continue;
        PluginCall call;
        call.command = command;
        call.args = std::move(args);
        call.window_label = "main";
        call.reply = [&](PluginAnswer a) { answer = std::move(a); };
        handler(app, std::move(call));
    }
    GtkWidget* dialog = nullptr;
    if (!test_support::iterate_until([&] { return (dialog = find_dialog()) != nullptr; }))
        return std::unexpected(std::string("<no dialog>"));
    respond(dialog);
    if (!test_support::iterate_until([&] { return answer.has_value(); }))
        return std::unexpected(std::string("<no answer>"));
    // Waits until the dialog has left the screen, or the next call could find this old one and
    // respond to it. The answer is returned however this wait ends.
    test_support::iterate_until([] { return find_dialog() == nullptr; });
    return *answer;
}

// The number is captured by value because the returned function outlives this call.
auto respond_with(int response) {
    return [response](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), response); };
}

}  // namespace

TEST(ClipboardDisplay, TextAndImageRoundTrip) {
    REQUIRE_DISPLAY();
    test_support::FakeApp app;
    ClipboardPlugin plugin;
    using test_support::call;
    ASSERT_TRUE(call(app, plugin, "write_text", {{"text", "复制的笔记 ✓"}}));
    EXPECT_EQ(*call(app, plugin, "read_text"), "复制的笔记 ✓");
    // The text may also come nested below data and plainText.
    ASSERT_TRUE(call(app, plugin, "write_text", {{"data", {{"plainText", {{"text", "nested"}}}}}}));
    EXPECT_EQ(*call(app, plugin, "read_text"), "nested");

    // Four pixels wide, three high and four bytes per pixel: 48 bytes.
    std::vector<std::uint8_t> rgba(4 * 3 * 4, 200);
    ASSERT_TRUE(call(app, plugin, "write_image",
                     {{"image", {{"rgba", rgba}, {"width", 4}, {"height", 3}}}}));
    // Reads the clipboard through GTK and not through the plugin, so the check does not depend on
    // the plugin's own reading. The image comes with a reference that the caller must release.
    GdkPixbuf* image = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_TRUE(image);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 4);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 3);
    g_object_unref(image);
    EXPECT_EQ(*call(app, plugin, "read_text"), "");  // an image is no text
    // Five by three pixels would need 60 bytes, but the buffer has 48.
    EXPECT_FALSE(call(app, plugin, "write_image",
                      {{"image", {{"rgba", rgba}, {"width", 5}, {"height", 3}}}}));
    EXPECT_FALSE(call(app, plugin, "write_text", nlohmann::json::object()));
}

// A PNG that says `width` x `height` in its header and ends after the start
// of its pixel data: the loader learns the size and then runs out of bytes.
static std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // PNG stores its numbers with the highest byte first.
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back((v >> shift) & 0xFF);
    };
    // The body starts with the four letters of the chunk type. The length leaves them out, hence
    // the minus 4, while the checksum covers them: the header's body has 17 bytes and states 13.
    auto chunk = [&](std::vector<std::uint8_t> body) {
        put32(static_cast<std::uint32_t>(body.size() - 4));
        out.insert(out.end(), body.begin(), body.end());
        std::uint32_t crc = 0xFFFFFFFF;
        for (std::uint8_t byte : body) {
            crc ^= byte;
            // One CRC-32 step per bit. The subtraction gives all ones when the lowest bit is set
            // and zero otherwise, so the polynomial is mixed in only for a set bit.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
        put32(crc ^ 0xFFFFFFFF);
    };
    std::vector<std::uint8_t> header = {'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back((v >> shift) & 0xFF);
    // Eight bits per channel with colour type 6, which is RGBA, then the default compression,
    // filter and interlace methods.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk(header);
    // Just the two bytes that open a zlib stream: no pixel data follows and no end chunk.
    chunk({'I', 'D', 'A', 'T', 0x78, 0x9C});
    return out;
}

TEST(ClipboardDisplay, EncodedImagesAreDecodedOntoTheClipboardWithinTheirBound) {
    REQUIRE_DISPLAY();
    // Width and height differ, so swapped sides would be noticed.
    GdkPixbuf* source = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 7, 5);
    gdk_pixbuf_fill(source, 0x336699FF);
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(source, &png, &png_size, "png", nullptr, nullptr));
    g_object_unref(source);
    auto put = put_encoded_image_on_clipboard(
        {reinterpret_cast<const std::uint8_t*>(png), static_cast<std::size_t>(png_size)});
    // Freed before the checks, since a failing ASSERT leaves the test at once and would skip it.
    g_free(png);
    ASSERT_TRUE(put) << put.error();
    GdkPixbuf* image = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_TRUE(image);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 7);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 5);
    g_object_unref(image);

    const std::string garbage = "not an image at all";
    auto refused = put_encoded_image_on_clipboard(
        {reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()});
    ASSERT_FALSE(refused);
    // Only the start of the message is fixed; the rest is left open.
    EXPECT_TRUE(refused.error().starts_with("图片无法解码: ")) << refused.error();

    // The header claims 100,010,000 pixels, about 400 MB at four bytes each, while the data is a
    // few dozen bytes. The error must name the size and not the missing pixel data, so the refusal
    // has to come from the header.
    auto huge = put_encoded_image_on_clipboard(png_header(10001, 10000));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "图片尺寸过大（10001×10000），无法复制到剪贴板");
}

TEST(DialogDisplay, MessageAskConfirm) {
    REQUIRE_DISPLAY();
    test_support::FakeApp app;
    DialogPlugin plugin;
    GtkWidget* seen = nullptr;
    auto r = answer_dialog(app, plugin, "message",
                           {{"message", "已保存"}, {"title", "Velmora"}, {"kind", "warning"}},
                           [&](GtkWidget* d) {
                               seen = d;
                               EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Velmora");
                               gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
                           });
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // Shows that the responder really ran, as its title check would otherwise be skipped without
    // notice.
    EXPECT_TRUE(seen);

    EXPECT_EQ(
        *answer_dialog(app, plugin, "ask", {{"message", "删除?"}}, respond_with(GTK_RESPONSE_YES)),
        true);
    EXPECT_EQ(
        *answer_dialog(app, plugin, "ask", {{"message", "删除?"}}, respond_with(GTK_RESPONSE_NO)),
        false);
    // A custom button label changes the text only; the response is still OK.
    EXPECT_EQ(
        *answer_dialog(app, plugin, "confirm", {{"message", "继续?"}, {"okButtonLabel", "继续"}},
                       respond_with(GTK_RESPONSE_OK)),
        true);
    // Closing the window is no confirmation.
    EXPECT_EQ(*answer_dialog(app, plugin, "confirm", {{"message", "继续?"}},
                             respond_with(GTK_RESPONSE_DELETE_EVENT)),
              false);
    // Without a message the command is refused. No dialog is awaited here, so the plain call is
    // used.
    EXPECT_FALSE(test_support::call(app, plugin, "ask", nlohmann::json::object()));
}

TEST(DialogDisplay, OpenAndSave) {
    REQUIRE_DISPLAY();
    test_support::TempDir dir;
    for (const char* name : {"a.md", "b.md"}) std::ofstream(dir.file(name)) << name;
    test_support::FakeApp app;
    DialogPlugin plugin;
    auto choose = [&](std::vector<std::string> files) {
        // The names are copied because the parameter ends with choose, while the folder lives
        // through the whole test and can be held by reference.
        return [&dir, files](GtkWidget* d) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
            gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
            // The chooser loads the folder in the background and ignores
            // "accept" until the selection is there, as it would for a user.
            auto selected = [&] {
                // Both the list and its strings belong to the caller, hence the freeing with
                // g_free for each element.
                GSList* chosen = gtk_file_chooser_get_filenames(chooser);
                guint n = g_slist_length(chosen);
                g_slist_free_full(chosen, g_free);
                return n;
            };
            // Selecting one file moves the cursor there, which drops the
            // others; "all" stands for a user's ctrl-clicks.
            EXPECT_TRUE(test_support::iterate_until([&] {
                // The selection is repeated on every try, because one made before the folder has
                // loaded may have no effect. Selecting all fits only because the folder holds
                // exactly the two files asked for.
                if (files.size() == 1)
                    gtk_file_chooser_select_filename(chooser, dir.file(files[0]).c_str());
                else
                    gtk_file_chooser_select_all(chooser);
                // The chooser's loading runs on before the next try.
                test_support::iterate_until([] { return false; }, std::chrono::milliseconds(50));
                return selected() == files.size();
            })) << "the chooser never selected "
                << files.size() << " file(s)";
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        };
    };
    nlohmann::json filters = {{{"name", "Markdown"}, {"extensions", {"md", "markdown"}}}};

    auto one =
        answer_dialog(app, plugin, "open", {{"options", {{"filters", filters}}}}, choose({"a.md"}));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, dir.file("a.md"));
    // With multiple the answer is an array, without it a plain string. The order of the files is
    // not checked.
    auto many = answer_dialog(app, plugin, "open", {{"options", {{"multiple", true}}}},
                              choose({"a.md", "b.md"}));
    ASSERT_TRUE(many);
    ASSERT_TRUE(many->is_array());
    EXPECT_EQ(many->size(), 2u);
    auto cancelled = answer_dialog(app, plugin, "open", {{"options", {{"directory", true}}}},
                                   respond_with(GTK_RESPONSE_CANCEL));
    // Cancelling is a successful answer holding null, not an error.
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());

    auto saved =
        answer_dialog(app, plugin, "save", {{"options", {{"defaultPath", dir.file("new.md")}}}},
                      [&](GtkWidget* d) {
                          gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
                          EXPECT_STREQ(name, "new.md");
                          g_free(name);
                          // The file does not exist yet, so there is nothing to select; the wait
                          // lasts until the chooser gives the full path from folder and name.
                          // Until then the name may be null, which the test for f guards against
                          // and g_free accepts.
                          EXPECT_TRUE(test_support::iterate_until([&] {
                              gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                              bool ready = f && dir.file("new.md") == f;
                              g_free(f);
                              return ready;
                          })) << "the chooser never named new.md";
                          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                      });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, dir.file("new.md"));
    auto not_saved = answer_dialog(app, plugin, "save", {{"options", nlohmann::json::object()}},
                                   respond_with(GTK_RESPONSE_CANCEL));
    ASSERT_TRUE(not_saved);
    EXPECT_TRUE(not_saved->is_null());
}
