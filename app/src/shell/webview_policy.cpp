// Navigation decisions and script dialogs of the webviews.
//
// WebKit asks for a navigation decision for every frame and does not say
// which frame a navigation is for, so the top-level check is made on the
// response instead, where WebKit does tell whether it is the main frame's
// document: a main-frame document from outside the app origin is never
// shown. Frames (the video players the policy allows) load freely.
#include "shell/webview_policy.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_scheme.h"
#include "vl_core/log.h"

namespace velmora::shell {

namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::navigation";

std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme;
}

const char* request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    return request ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = request_uri(action);
            if (uri != nullptr && is_external_link(uri)) open_with_desktop(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = request_uri(action);
            guint modifiers = webkit_navigation_action_get_modifiers(action);
            bool link = webkit_navigation_action_get_navigation_type(action) ==
                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
            if (link && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 && uri != nullptr &&
                is_external_link(uri)) {
                open_with_desktop(uri);
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
                return FALSE;
            WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            if (uri != nullptr && is_app_url(uri)) return FALSE;
            // The URL itself may carry tokens; its scheme says enough.
            vl_core::log::warn(kLogTarget, "[shell] blocked a top-level navigation to a {}: URL",
                               uri ? scheme_of(uri) : std::string("?"));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// A blocked or failed navigation away from the app leaves the app's page
// where it is, instead of WebKit's error page under the foreign URL.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
    return failing_uri != nullptr && !is_app_url(failing_uri) ? TRUE : FALSE;
}

// A dialog on screen for one script dialog; closes the script dialog exactly
// once, whether the user answers or the dialog goes with its window.
struct OpenDialog {
    WebKitScriptDialog* script;
    bool closed = false;

    void finish(bool confirmed) {
        if (closed) return;
        closed = true;
        if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(script, confirmed);
        webkit_script_dialog_close(script);
    }
};

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer title) {
    // Under WebDriver the session answers dialogs itself, which it can only
    // do with WebKit's own.
    if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;

    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(script));
    gtk_window_set_title(GTK_WINDOW(dialog), static_cast<const std::string*>(title)->c_str());
    // Enter answers OK, as in a browser.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    auto* open = new OpenDialog{webkit_script_dialog_ref(script)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint answer, gpointer p) {
                         static_cast<OpenDialog*>(p)->finish(answer == GTK_RESPONSE_OK);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     open);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* o = static_cast<OpenDialog*>(p);
                         o->finish(false);
                         webkit_script_dialog_unref(o->script);
                         delete o;
                     }),
                     open);
    gtk_widget_show(dialog);
    return TRUE;
}

}  // namespace

bool is_external_link(std::string_view url) {
    std::string scheme = scheme_of(url);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

void open_with_desktop(std::string_view url) {
    GError* error = nullptr;
    std::string text(url);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        vl_core::log::warn(kLogTarget, "[shell] the desktop could not open a {}: link: {}",
                           scheme_of(url), error ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

void connect_navigation_policy(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
}

void connect_script_dialogs(WebKitWebView* view, const std::string& title) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog),
                     const_cast<std::string*>(&title));
}

}  // namespace velmora::shell
