// Building and running the shell. The process entry registers, in order, the
// plugins, the shared state, the set-up step, the handler of the program's
// own commands and the window-event handler, then builds the shell with the
// application context and runs it. Building initialises GTK and the web
// context; running creates the configured windows, calls the set-up step and
// enters the main loop, which the process never leaves.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/plugin.h"
#include "shell/window.h"

namespace velmora::shell {

// The set-up step: runs once on the main thread after the configured windows
// exist. Its error (the display text) is fatal for the shell.
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// The handler of every command that is not a shell or plugin command. It
// answers through the invocation's reply handle and returns false when it
// does not know the name (the shell then answers "Command {} not found").
using InvokeHandler = std::function<bool(commands::Invocation invocation)>;

// Why the shell could not be built, as the start-failure report shows it.
struct BuildError {
    std::string message;
    const std::string& display() const { return message; }
};

class Shell {
  public:
    virtual ~Shell() = default;
    virtual App& app() = 0;
    // Creates the configured windows, calls the set-up step and runs the main
    // loop until App::exit(); then ends the process with that exit code. A
    // set-up error is thrown as std::runtime_error from here, on the main
    // thread, for the fatal-error handler.
    [[noreturn]] virtual void run() = 0;
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Plugins in the order they are registered; a later plugin with the
    // name of an earlier one replaces nothing and is refused at build.
    Builder& plugin(std::unique_ptr<Plugin> plugin);

    // Shared state available through App::states() from the start.
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_->manage<T>(std::move(value));
        return *this;
    }

    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_window_event(WindowEventHandler handler);

    // Initialises GTK (X11 only) and the web context and prepares the app.
    // Fails without a display, on a duplicate plugin name, or when the test
    // switch VL_FORCE_BUILD_FAILURE=1 is set.
    std::expected<std::unique_ptr<Shell>, BuildError> build(AppContext context);

  private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::unique_ptr<state::StateRegistry> states_;
    SetupHook setup_;
    InvokeHandler invoke_;
    WindowEventHandler window_events_;
};

// The version of the shell itself (the `app` plugin's shell version query).
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace velmora::shell
