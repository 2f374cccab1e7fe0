// The running program's long-lived background tasks, the eight of its
// schedulers and start-ups and the search index task, in the order the
// set-up step starts them. The set-up step gives each a detached thread of
// its own; a benchmark of the program's paths runs the same list on threads
// it stops.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "state/app_handle.h"
#include "state/events.h"
#include "state/registry.h"

namespace velmora::lib {

// What the tasks reach of the program; it outlives them.
struct TaskHost {
    const state::StateRegistry& states;
    state::AppHandle& app;
    state::EventSink& events;
};

struct BackgroundTask {
    // The thread's name, at most 15 bytes.
    std::string name;
    // Returns on a stop request (the program never asks) or, for the
    // start-ups, when its one step is done.
    std::function<void(std::stop_token)> body;
};

std::vector<BackgroundTask> background_tasks(const TaskHost& host);

}  // namespace velmora::lib
