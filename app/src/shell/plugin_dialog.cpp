// Message and file dialogs on GTK. Every dialog is shown without a nested main
// loop and answers from its "response" signal.
#include "shell/plugin_dialog.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "shell/app.h"
#include "shell/plugin_args.h"
#include "shell/window.h"

namespace velmora::shell {
namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

GtkWindow* parent_of(App& app, const PluginCall& call) {
    Window* window = app.window(call.window_label);
    return window ? window->gtk_window() : nullptr;
}

std::string text_or(const Json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

GtkMessageType message_type(const Json& args) {
    std::string kind = text_or(args, "kind", "info");
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// What answers a message dialog: its reply and how a response becomes JSON.
struct MessageAnswer {
    std::function<void(PluginAnswer)> reply;
    std::function<OJson(int)> answer;
};

// A button label of GTK's own, in the user's language.
std::string stock(const char* label) {
    return g_dgettext("gtk30", label);
}

enum class MessageKind { Message, Ask, Confirm };

void show_message(App& app, PluginCall call, MessageKind kind) {
    auto message = args::text(call, "message");
    if (!message) return call.reply(std::unexpected(message.error()));
    const Json& a = call.args;
    GtkMessageType type = kind == MessageKind::Message ? message_type(a)
                          : a.contains("kind")         ? message_type(a)
                                                       : GTK_MESSAGE_QUESTION;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_of(app, call),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", message->c_str());
    // Without labels of the page's own, GTK's (translated) stock labels.
    switch (kind) {
        case MessageKind::Message:
            gtk_dialog_add_button(GTK_DIALOG(dialog),
                                  text_or(a, "okButtonLabel", stock("_OK")).c_str(),
                                  GTK_RESPONSE_OK);
            break;
        case MessageKind::Ask:
            gtk_dialog_add_button(GTK_DIALOG(dialog),
                                  text_or(a, "noButtonLabel", stock("_No")).c_str(),
                                  GTK_RESPONSE_NO);
            gtk_dialog_add_button(GTK_DIALOG(dialog),
                                  text_or(a, "yesButtonLabel", stock("_Yes")).c_str(),
                                  GTK_RESPONSE_YES);
            break;
        case MessageKind::Confirm:
            gtk_dialog_add_button(GTK_DIALOG(dialog),
                                  text_or(a, "cancelButtonLabel", stock("_Cancel")).c_str(),
                                  GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog),
                                  text_or(a, "okButtonLabel", stock("_OK")).c_str(),
                                  GTK_RESPONSE_OK);
            break;
    }
    gtk_window_set_title(GTK_WINDOW(dialog), text_or(a, "title", "").c_str());
    auto* answer = new MessageAnswer{std::move(call.reply), [kind](int response) -> OJson {
                                         if (kind == MessageKind::Ask)
                                             return response == GTK_RESPONSE_YES;
                                         if (kind == MessageKind::Confirm)
                                             return response == GTK_RESPONSE_OK;
                                         return nullptr;
                                     }};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
            auto* answer = static_cast<MessageAnswer*>(data);
            if (answer->reply) std::exchange(answer->reply, nullptr)(answer->answer(response));
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        answer,
        [](gpointer data, GClosure*) {
            auto* answer = static_cast<MessageAnswer*>(data);
            // Destroyed with its parent before any response: still answered.
            if (answer->reply) answer->reply(answer->answer(GTK_RESPONSE_DELETE_EVENT));
            delete answer;
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
}

// ---- file dialogs ----------------------------------------------------------------

struct FileAnswer {
    std::function<void(PluginAnswer)> reply;
    bool multiple = false;
};

std::string file_name_of(GFile* file) {
    char* path = g_file_get_path(file);
    std::string out = path ? path : "";
    g_free(path);
    return out;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return;
    for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_or(f, "name", "").c_str());
        if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (!e.is_string()) continue;
                std::string x = e.get<std::string>();
                std::string pattern = x == "*" ? std::string("*") : "*." + x;
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

void apply_default_path(GtkFileChooser* chooser, const Json& options, bool saving) {
    std::string path = text_or(options, "defaultPath", "");
    if (path.empty()) return;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    fs::path p(path);
    if (saving) {
        if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (fs::exists(p, ec)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    } else if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
}

void show_file_dialog(App& app, PluginCall call, bool saving) {
    const Json* nested = args::find(call, "options");
    const Json options = nested && nested->is_object() ? *nested : call.args;
    bool directory = !saving && options.value("directory", false);
    bool multiple = !saving && options.value("multiple", false);
    GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_or(options, "title", "");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent_of(app, call), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto c = options.find("canCreateDirectories"); c != options.end() && c->is_boolean())
        gtk_file_chooser_set_create_folders(chooser, c->get<bool>());
    add_filters(chooser, options);
    apply_default_path(chooser, options, saving);

    auto* answer = new FileAnswer{std::move(call.reply), multiple};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         std::unique_ptr<FileAnswer> answer(static_cast<FileAnswer*>(data));
                         OJson result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                             OJson list = OJson::array();
                             for (GSList* f = files; f; f = f->next) {
                                 std::string path = file_name_of(G_FILE(f->data));
                                 if (!path.empty()) list.push_back(path);
                             }
                             g_slist_free_full(files, g_object_unref);
                             if (answer->multiple)
                                 result = list.empty() ? OJson(nullptr) : list;
                             else if (!list.empty())
                                 result = list.front();
                         }
                         answer->reply(std::move(result));
                         g_object_unref(d);
                     }),
                     answer);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::vector<std::pair<std::string, PluginHandler>> DialogPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("message", [](App& app, PluginCall call) {
        show_message(app, std::move(call), MessageKind::Message);
    });
    out.emplace_back("ask", [](App& app, PluginCall call) {
        show_message(app, std::move(call), MessageKind::Ask);
    });
    out.emplace_back("confirm", [](App& app, PluginCall call) {
        show_message(app, std::move(call), MessageKind::Confirm);
    });
    out.emplace_back(
        "open", [](App& app, PluginCall call) { show_file_dialog(app, std::move(call), false); });
    out.emplace_back(
        "save", [](App& app, PluginCall call) { show_file_dialog(app, std::move(call), true); });
    return out;
}

}  // namespace velmora::shell
