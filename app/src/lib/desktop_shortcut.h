// The five global shortcuts on the desktop: their registration with the
// shell's global-shortcut registry together with the action each one runs,
// the release of what an action holds, and the actions themselves (quick
// capture of the clipboard, the quick-add window, calling the main window
// back, today's daily note, search). The stored choices and their checks
// are services/shortcut.h.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "services/shortcut.h"
#include "shell/app.h"
#include "state/shortcut_binder.h"

namespace velmora::services::shortcut {

// What is registered now: action id -> accelerator, so that a change can
// release exactly what was taken. Shared state of the shell.
struct ShortcutRegistry {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> live;  // guarded by mutex
};

// Registers `accelerator` with the shell's global-shortcut registry and the
// action of `id` as its handler, and records it in the ShortcutRegistry.
// Fails with the shell's text when the accelerator cannot be read or the
// desktop refuses it (another program holds it). Main thread.
std::expected<void, std::string> register_shortcut(shell::App& app, std::string_view id,
                                                   std::string_view accelerator);

// Releases what the ShortcutRegistry holds for `id` (a failure is logged as
// "[shortcut] 解绑 ..."); nothing when the id holds nothing. Main thread.
void unbind(shell::App& app, std::string_view id);

// Runs the action of a shortcut id (the handler of each registered one).
// Main thread; quick capture reads the clipboard and writes the note off it.
void run_action(shell::App& app, std::string_view id);

// Quick capture: the clipboard's text as a new note, with a desktop
// notification of the outcome and "quick_capture:note_created" to the pages.
// A clipboard that cannot be read (an image, an owner that does not answer)
// is reported as such, apart from an empty one. Main thread.
void quick_capture(shell::App& app);

// The binder the shortcut commands use: register_shortcut and unbind carried
// out on the main thread for callers on any thread.
class ShellShortcutBinder : public state::ShortcutBinder {
  public:
    explicit ShellShortcutBinder(shell::App& app) : app_(app) {}
    std::expected<void, std::string> bind(std::string_view id,
                                          std::string_view accelerator) override;
    void unbind(std::string_view id) override;

  private:
    shell::App& app_;
};

}  // namespace velmora::services::shortcut
