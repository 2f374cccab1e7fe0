// Accelerator parsing and the X11 key grabs of the global shortcuts. libX11
// is opened with dlopen (it is the same library GDK already uses when GDK runs
// on X11); the grabs live on a connection of our own whose events a GLib
// watch reads on the main thread.
#include "shell/plugin_global_shortcut.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <glib-unix.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "shell/app.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

// Last: Xlib's macros (None, Bool, Status, ...) must not reach other headers.
#include <X11/Xlib.h>

namespace velmora::shell {
namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::global_shortcut";

std::optional<unsigned> modifier_of(const std::string& token) {
    static const std::map<std::string, unsigned> table = {
        {"commandorcontrol", kControl},
        {"commandorctrl", kControl},
        {"cmdorctrl", kControl},
        {"cmdorcontrol", kControl},
        {"control", kControl},
        {"ctrl", kControl},
        {"alt", kAlt},
        {"option", kAlt},
        {"shift", kShift},
        {"super", kSuper},
        {"meta", kSuper},
        {"command", kSuper},
        {"cmd", kSuper},
    };
    auto it = table.find(token);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The keysym name of a key token; none for an unknown key.
std::optional<std::string> key_of(std::string_view token) {
    std::string l = vl_core::ascii_lower(token);
    if (l.size() == 1) {
        char c = l[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return l;
        static const std::map<char, std::string> punctuation = {
            {'+', "plus"},        {'-', "minus"},        {'=', "equal"},      {',', "comma"},
            {'.', "period"},      {'/', "slash"},        {';', "semicolon"},  {'\'', "apostrophe"},
            {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"}, {'`', "grave"},
        };
        auto it = punctuation.find(c);
        if (it != punctuation.end()) return it->second;
        return std::nullopt;
    }
    if (l[0] == 'f' && l.size() <= 3 && std::all_of(l.begin() + 1, l.end(), ::isdigit)) {
        int n = std::stoi(l.substr(1));
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
        return std::nullopt;
    }
    if (l.rfind("digit", 0) == 0 && l.size() == 6 && std::isdigit(static_cast<unsigned char>(l[5])))
        return l.substr(5);
    if (l.rfind("key", 0) == 0 && l.size() == 4 && std::isalpha(static_cast<unsigned char>(l[3])))
        return l.substr(3);
    if (l.rfind("numpad", 0) == 0 && l.size() == 7 &&
        std::isdigit(static_cast<unsigned char>(l[6])))
        return "KP_" + l.substr(6);
    static const std::map<std::string, std::string> named = {
        {"space", "space"},
        {"enter", "Return"},
        {"return", "Return"},
        {"tab", "Tab"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"del", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"arrowup", "Up"},
        {"arrowdown", "Down"},
        {"arrowleft", "Left"},
        {"arrowright", "Right"},
        {"plus", "plus"},
        {"minus", "minus"},
        {"equal", "equal"},
        {"comma", "comma"},
        {"period", "period"},
        {"slash", "slash"},
        {"semicolon", "semicolon"},
        {"quote", "apostrophe"},
        {"backquote", "grave"},
        {"bracketleft", "bracketleft"},
        {"bracketright", "bracketright"},
        {"backslash", "backslash"},
        {"printscreen", "Print"},
        {"pause", "Pause"},
    };
    auto it = named.find(l);
    if (it != named.end()) return it->second;
    return std::nullopt;
}

}  // namespace

std::string Accelerator::text() const {
    std::string out;
    if (modifiers & kControl) out += "Control+";
    if (modifiers & kAlt) out += "Alt+";
    if (modifiers & kShift) out += "Shift+";
    if (modifiers & kSuper) out += "Super+";
    return out + key;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("快捷键格式无效 \"{}\": {}", text, why));
    };
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t plus = text.find('+', start);
        // "Ctrl++": the last "+" is the key itself.
        if (plus == start && plus + 1 == text.size() && !tokens.empty()) {
            tokens.emplace_back("+");
            break;
        }
        std::string_view token = text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front())))
            token.remove_prefix(1);
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
            token.remove_suffix(1);
        if (token.empty()) return invalid("empty part");
        tokens.emplace_back(token);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Accelerator acc;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        bool last = i + 1 == tokens.size();
        if (!last) {
            auto mod = modifier_of(vl_core::ascii_lower(tokens[i]));
            if (!mod) return invalid(fmt::format("unknown modifier \"{}\"", tokens[i]));
            acc.modifiers |= *mod;
            continue;
        }
        if (modifier_of(vl_core::ascii_lower(tokens[i])))
            return invalid("no key after the modifiers");
        auto key = key_of(tokens[i]);
        if (!key) return invalid(fmt::format("unknown key \"{}\"", tokens[i]));
        acc.key = *key;
    }
    return acc;
}

// ---- X11 backend -------------------------------------------------------------

namespace {
// BadAccess from XGrabKey arrives as an asynchronous error; the handler only
// records it while a grab is being checked.
bool g_grab_failed = false;
int record_grab_error(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) g_grab_failed = true;
    return 0;
}

// The lock modifiers a grab must ignore: Caps Lock and Num Lock (Mod2 on
// nearly every keyboard map), in every combination.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
}  // namespace

struct GlobalShortcuts::Backend {
    void* library = nullptr;
    Display* display = nullptr;
    ::Window root = 0;
    guint watch = 0;

    decltype(&XOpenDisplay) open_display = nullptr;
    decltype(&XCloseDisplay) close_display = nullptr;
    decltype(&XDefaultRootWindow) default_root = nullptr;
    decltype(&XStringToKeysym) string_to_keysym = nullptr;
    decltype(&XKeysymToKeycode) keysym_to_keycode = nullptr;
    decltype(&XGrabKey) grab_key = nullptr;
    decltype(&XUngrabKey) ungrab_key = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XFlush) flush = nullptr;
    decltype(&XPending) pending = nullptr;
    decltype(&XNextEvent) next_event = nullptr;
    decltype(&XSetErrorHandler) set_error_handler = nullptr;

    ~Backend() {
        if (watch) g_source_remove(watch);
        if (display) close_display(display);
        // The library stays loaded: GDK may share it, and unloading buys nothing.
    }

    template <class F>
    bool resolve(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(library, name));
        return fn != nullptr;
    }

    static std::expected<std::unique_ptr<Backend>, std::string> open() {
        if (GdkDisplay* gdk = gdk_display_get_default();
            gdk && std::strcmp(G_OBJECT_TYPE_NAME(gdk), "GdkX11Display") != 0)
            return std::unexpected(std::string("全局快捷键仅支持 X11 会话（当前不是 X11）"));
        auto b = std::make_unique<Backend>();
        b->library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!b->library) return std::unexpected(fmt::format("无法加载 libX11: {}", dlerror()));
        bool ok = b->resolve(b->open_display, "XOpenDisplay") &&
                  b->resolve(b->close_display, "XCloseDisplay") &&
                  b->resolve(b->default_root, "XDefaultRootWindow") &&
                  b->resolve(b->string_to_keysym, "XStringToKeysym") &&
                  b->resolve(b->keysym_to_keycode, "XKeysymToKeycode") &&
                  b->resolve(b->grab_key, "XGrabKey") && b->resolve(b->ungrab_key, "XUngrabKey") &&
                  b->resolve(b->sync, "XSync") && b->resolve(b->flush, "XFlush") &&
                  b->resolve(b->pending, "XPending") && b->resolve(b->next_event, "XNextEvent") &&
                  b->resolve(b->set_error_handler, "XSetErrorHandler");
        if (!ok) return std::unexpected(std::string("libX11 lacks a needed function"));
        b->display = b->open_display(nullptr);
        if (!b->display) return std::unexpected(std::string("无法连接 X11 显示服务"));
        b->root = b->default_root(b->display);
        return b;
    }

    // Grabs every lock variant; false (and nothing left grabbed) when another
    // client holds the combination.
    bool grab(unsigned keycode, unsigned modifiers) {
        g_grab_failed = false;
        auto previous = set_error_handler(record_grab_error);
        for (unsigned variant : kLockVariants)
            grab_key(display, static_cast<int>(keycode), modifiers | variant, root, False,
                     GrabModeAsync, GrabModeAsync);
        sync(display, False);
        set_error_handler(previous);
        if (g_grab_failed) {
            ungrab(keycode, modifiers);
            return false;
        }
        return true;
    }

    void ungrab(unsigned keycode, unsigned modifiers) {
        for (unsigned variant : kLockVariants)
            ungrab_key(display, static_cast<int>(keycode), modifiers | variant, root);
        // Wait until the server has let the key go, so that another program
        // can take it as soon as this returns.
        sync(display, False);
    }
};

GlobalShortcuts::GlobalShortcuts() = default;

GlobalShortcuts::~GlobalShortcuts() {
    unregister_all();
}

void GlobalShortcuts::dispatch(unsigned keycode, unsigned modifiers) {
    Handler handler;
    for (const auto& [text, entry] : entries_)
        if (entry.keycode == keycode && entry.accelerator.modifiers == modifiers)
            handler = entry.handler;
    // A copy: the handler may unregister its own shortcut.
    if (handler) handler();
}

std::expected<void, std::string> GlobalShortcuts::register_shortcut(std::string_view accelerator,
                                                                    Handler handler) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    std::string key = parsed->text();
    if (entries_.contains(key))
        return std::unexpected(fmt::format("快捷键已注册: {}", accelerator));
    if (!backend_) {
        auto opened = Backend::open();
        if (!opened) {
            vl_core::log::warn(kLogTarget, "[shortcut] 全局快捷键不可用: {}", opened.error());
            return std::unexpected(opened.error());
        }
        backend_ = std::move(*opened);
        backend_->watch = g_unix_fd_add(
            ConnectionNumber(backend_->display), G_IO_IN,
            [](gint, GIOCondition, gpointer self) -> gboolean {
                auto* shortcuts = static_cast<GlobalShortcuts*>(self);
                Backend& b = *shortcuts->backend_;
                while (b.pending(b.display) > 0) {
                    XEvent event;
                    b.next_event(b.display, &event);
                    if (event.type == KeyPress)
                        shortcuts->dispatch(event.xkey.keycode,
                                            event.xkey.state & kRelevantModifiers);
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    KeySym sym = backend_->string_to_keysym(parsed->key.c_str());
    unsigned keycode = sym == NoSymbol ? 0 : backend_->keysym_to_keycode(backend_->display, sym);
    if (keycode == 0)
        return std::unexpected(fmt::format("键盘上没有快捷键所需的键: {}", accelerator));
    if (!backend_->grab(keycode, parsed->modifiers))
        return std::unexpected(fmt::format("快捷键已被其他程序占用: {}", accelerator));
    entries_.emplace(key, Entry{*parsed, keycode, std::move(handler)});
    return {};
}

std::expected<void, std::string> GlobalShortcuts::unregister(std::string_view accelerator) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    auto it = entries_.find(parsed->text());
    if (it == entries_.end()) return std::unexpected(fmt::format("快捷键未注册: {}", accelerator));
    if (backend_) backend_->ungrab(it->second.keycode, it->second.accelerator.modifiers);
    entries_.erase(it);
    return {};
}

bool GlobalShortcuts::is_registered(std::string_view accelerator) const {
    auto parsed = parse_accelerator(accelerator);
    return parsed && entries_.contains(parsed->text());
}

void GlobalShortcuts::unregister_all() {
    if (backend_)
        for (const auto& [text, entry] : entries_)
            backend_->ungrab(entry.keycode, entry.accelerator.modifiers);
    entries_.clear();
}

void GlobalShortcutPlugin::on_ready(App& app) {
    app.states().manage<GlobalShortcuts>(shortcuts_);
}

}  // namespace velmora::shell
