// The desktop's global-shortcut registration as the display-free code sees
// it: take an accelerator for one of the program's shortcut actions, or give
// back what an action holds. The shell implements it over its shortcut
// registry (on its own thread); tests record the calls. It is registered
// with the shared states beside the window shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::state {

class ShortcutBinder {
  public:
    virtual ~ShortcutBinder() = default;

    // Registers `accelerator` for the action `id` and remembers it for the
    // id. The desktop's text when the accelerator cannot be read or another
    // program holds it.
    virtual std::expected<void, std::string> bind(std::string_view id,
                                                  std::string_view accelerator) = 0;

    // Releases the accelerator registered for `id`, if any; a failure to
    // release is only logged.
    virtual void unbind(std::string_view id) = 0;
};

}  // namespace velmora::state
