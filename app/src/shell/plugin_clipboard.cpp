// The "clipboard-manager" plugin on GtkClipboard.
#include "shell/plugin_clipboard.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/app.h"
#include "shell/plugin_args.h"
#include "shell/plugin_image.h"

// Last: the X11 headers define names (None, Status) the others use.
#include <gdk/gdkx.h>

namespace velmora::shell {
namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

GtkClipboard* clipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// The text to write: "text", or the nested form {data: {plainText: {text}}}.
std::expected<std::string, std::string> text_to_write(const PluginCall& call) {
    if (const Json* data = args::find(call, "data"); data && data->is_object()) {
        auto plain = data->find("plainText");
        if (plain != data->end() && plain->is_object()) {
            auto text = plain->find("text");
            if (text != plain->end() && text->is_string()) return text->get<std::string>();
        }
    }
    return args::text(call, "text");
}

// Puts the pixbuf on the clipboard; a clipboard manager may keep it after
// the program ends.
void set_clipboard_image(GdkPixbuf* pixbuf) {
    gtk_clipboard_set_image(clipboard(), pixbuf);
    gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
}

struct LoaderSize {
    int width = 0;
    int height = 0;
    bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* size = static_cast<LoaderSize*>(data);
    size->width = width;
    size->height = height;
    if (width > 0 && height > 0 &&
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
            kMaxClipboardImagePixels) {
        size->too_large = true;
        // Decoded at one pixel instead; the result is thrown away.
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

}  // namespace

std::expected<void, std::string> put_encoded_image_on_clipboard(
    std::span<const std::uint8_t> encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    LoaderSize size;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &size);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, encoded.data(), encoded.size(), &error);
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    std::string reason = error ? std::string(error->message) : std::string("未知格式");
    if (error) g_error_free(error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::expected<void, std::string> result;
    if (size.too_large) {
        result = std::unexpected(
            fmt::format("图片尺寸过大（{}×{}），无法复制到剪贴板", size.width, size.height));
    } else if (pixbuf == nullptr) {
        result = std::unexpected(fmt::format("图片无法解码: {}", reason));
    } else {
        set_clipboard_image(pixbuf);
    }
    g_object_unref(loader);
    return result;
}

namespace {

using TextDone = std::function<void(std::expected<std::string, std::string>)>;

// True when some X client holds the CLIPBOARD selection (or that cannot be
// told). GTK answers "no targets" alike for an empty selection and for an
// owner that did not answer; only the first is an empty clipboard. GDK's own
// query knows only this program's windows, so the X server is asked, through
// the libX11 that GDK has loaded.
bool clipboard_has_owner() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return true;
    static const auto get_owner = [] {
        void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        return library ? reinterpret_cast<decltype(&XGetSelectionOwner)>(
                             dlsym(library, "XGetSelectionOwner"))
                       : nullptr;
    }();
    if (!get_owner) return true;
    return get_owner(GDK_DISPLAY_XDISPLAY(display),
                     gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD")) != None;
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<TextDone> done(static_cast<TextDone*>(data));
    if (text)
        (*done)(std::string(text));
    else
        (*done)(std::unexpected(std::string("剪贴板里的文本无法转换")));
}

void on_clipboard_targets(GtkClipboard* board, GdkAtom* targets, gint count, gpointer data) {
    std::unique_ptr<TextDone> done(static_cast<TextDone*>(data));
    if (targets == nullptr || count <= 0) {
        if (clipboard_has_owner())
            (*done)(std::unexpected(std::string("剪贴板的所有者没有应答")));
        else
            (*done)(std::string());
        return;
    }
    if (!gtk_targets_include_text(targets, count)) {
        (*done)(std::unexpected(std::string(gtk_targets_include_image(targets, count, FALSE)
                                                ? "剪贴板里是图片，不是文本"
                                                : "剪贴板里没有文本")));
        return;
    }
    gtk_clipboard_request_text(board, on_clipboard_text, done.release());
}

}  // namespace

void request_clipboard_text(
    std::function<void(std::expected<std::string, std::string> text)> done) {
    // The kinds on offer first: an image, or an owner that does not
    // answer, must not read as an empty clipboard.
    gtk_clipboard_request_targets(clipboard(), on_clipboard_targets, new TextDone(std::move(done)));
}

std::vector<std::pair<std::string, PluginHandler>> ClipboardPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("read_text", [](App&, PluginCall call) {
        // The page's reader takes the empty text for a clipboard without text.
        request_clipboard_text(
            [reply = std::move(call.reply)](std::expected<std::string, std::string> text) {
                reply(OJson(text ? std::move(*text) : std::string()));
            });
    });
    out.emplace_back("write_text", [](App&, PluginCall call) {
        auto text = text_to_write(call);
        if (!text) return call.reply(std::unexpected(text.error()));
        gtk_clipboard_set_text(clipboard(), text->data(), static_cast<gint>(text->size()));
        // Lets a clipboard manager keep the text after the program ends.
        gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
        call.reply(OJson(nullptr));
    });
    out.emplace_back("write_image", [](App&, PluginCall call) {
        auto value = args::required(call, "image");
        if (!value) return call.reply(std::unexpected(value.error()));
        auto image = image_from_arg(**value);
        if (!image) return call.reply(std::unexpected(image.error()));
        if ((*image)->width() == 0 || (*image)->height() == 0)
            return call.reply(std::unexpected(std::string("the image is empty")));
        GBytes* bytes = g_bytes_new((*image)->rgba().data(), (*image)->rgba().size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>((*image)->width()),
            static_cast<int>((*image)->height()), static_cast<int>((*image)->width()) * 4);
        g_bytes_unref(bytes);
        set_clipboard_image(pixbuf);
        g_object_unref(pixbuf);
        call.reply(OJson(nullptr));
    });
    return out;
}

}  // namespace velmora::shell
