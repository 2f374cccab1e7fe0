// The "clipboard-manager" plugin on GtkClipboard.
#include "shell/plugin_clipboard.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/app.h"
#include "shell/plugin_args.h"
#include "shell/plugin_image.h"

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

void request_clipboard_text(std::function<void(std::string text)> done) {
    using Done = std::function<void(std::string)>;
    gtk_clipboard_request_text(
        clipboard(),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            (*done)(text ? std::string(text) : std::string());
        },
        new Done(std::move(done)));
}

std::vector<std::pair<std::string, PluginHandler>> ClipboardPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("read_text", [](App&, PluginCall call) {
        request_clipboard_text(
            [reply = std::move(call.reply)](std::string text) { reply(OJson(std::move(text))); });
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
