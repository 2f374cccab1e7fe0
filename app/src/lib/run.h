// The desktop program's entry: builds the webview shell with its plugins,
// shared state, command dispatcher, set-up step and window-event handler,
// and runs it until the process ends.
#pragma once

namespace velmora::lib {

// Does not return while the shell runs (the shell ends the process); after a
// failed build it reports the start failure and exits with code 1.
void run();

}  // namespace velmora::lib
