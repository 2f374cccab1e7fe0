// The "clipboard-manager" plugin on GtkClipboard.
#include "shell/plugin_clipboard.h"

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

}  // namespace

std::vector<std::pair<std::string, PluginHandler>> ClipboardPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("read_text", [](App&, PluginCall call) {
        auto* reply = new std::function<void(PluginAnswer)>(std::move(call.reply));
        gtk_clipboard_request_text(
            clipboard(),
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<std::function<void(PluginAnswer)>> reply(
                    static_cast<std::function<void(PluginAnswer)>*>(data));
                (*reply)(OJson(text ? std::string(text) : std::string()));
            },
            reply);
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
        gtk_clipboard_set_image(clipboard(), pixbuf);
        g_object_unref(pixbuf);
        gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
        call.reply(OJson(nullptr));
    });
    return out;
}

}  // namespace velmora::shell
