// Long-lived work of the running program (the background tasks and the two
// watchers) gets a detached thread of its own with a name: the blocking pool
// of the commands is kept for work that ends, and a crash record names the
// thread that failed.
#pragma once

#include <functional>
#include <string>

namespace velmora::lib {

// Starts `task` on a new detached thread named `name` (at most 15 bytes; a
// longer name is cut). The thread ends when the task returns.
void spawn_named_thread(std::string name, std::function<void()> task);

}  // namespace velmora::lib
