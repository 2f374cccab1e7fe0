// Desktop notifications as the display-free code sends them: a title and a
// body, shown by the desktop's notification service with the program's name.
// The shell implements it; tests record what was sent. It is registered
// with the shared states beside the window shell.
#pragma once

#include <string_view>

namespace velmora::state {

class DesktopNotifier {
  public:
    virtual ~DesktopNotifier() = default;

    // Sends the notification and returns without waiting for the service.
    // A desktop without a notification service shows nothing; the shell logs
    // that, and the caller carries on.
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace velmora::state
