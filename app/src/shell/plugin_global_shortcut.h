// Global shortcuts for native code only (the pages have no command for them):
// accelerators such as "CommandOrControl+Shift+N" grabbed on the X11 root
// window, so they fire while another program has the focus. libX11 is loaded
// at run time; on a session that is not X11, or without the library, every
// registration fails with a text saying so (and a warning in the log).
//
// Native code reaches the registry through the shell's state registry:
// app.states().try_get<shell::GlobalShortcuts>().
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace velmora::shell {

// Modifier bits (the X11 masks they grab with).
enum ModifierBit : unsigned {
    kShift = 1u << 0,
    kControl = 1u << 2,
    kAlt = 1u << 3,
    kSuper = 1u << 6,
};

struct Accelerator {
    unsigned modifiers = 0;
    std::string key;  // the X keysym name: "n", "space", "F5", "Page_Up", ...
    // "Control+Alt+Shift+Super+key", each modifier only when present.
    std::string text() const;
    bool operator==(const Accelerator&) const = default;
};

// Reads an accelerator: modifiers and one key joined with "+", case
// insensitive ("CommandOrControl"/"CmdOrCtrl"/"Ctrl" → Control, "Alt"/
// "Option", "Shift", "Super"/"Meta"/"Command"). The error text names what is wrong.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

class GlobalShortcuts {
  public:
    using Handler = std::function<void()>;  // runs on the main thread

    GlobalShortcuts();
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Main thread only. Fails for an unreadable accelerator, one registered
    // already, one the desktop (another program) holds, and without X11.
    std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                       Handler handler);
    std::expected<void, std::string> unregister(std::string_view accelerator);
    bool is_registered(std::string_view accelerator) const;
    void unregister_all();

  private:
    struct Backend;
    std::unique_ptr<Backend> backend_;
    struct Entry {
        Accelerator accelerator;
        unsigned keycode;
        Handler handler;
    };
    std::map<std::string, Entry> entries_;  // by Accelerator::text()
    void dispatch(unsigned keycode, unsigned modifiers);
};

class GlobalShortcutPlugin : public Plugin {
  public:
    GlobalShortcutPlugin() : shortcuts_(std::make_shared<GlobalShortcuts>()) {}
    std::string_view name() const override { return "global-shortcut"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override { return {}; }
    // Registers the shortcut registry in the shell's state registry.
    void on_ready(App& app) override;
    const std::shared_ptr<GlobalShortcuts>& shortcuts() const { return shortcuts_; }

  private:
    std::shared_ptr<GlobalShortcuts> shortcuts_;
};

}  // namespace velmora::shell
