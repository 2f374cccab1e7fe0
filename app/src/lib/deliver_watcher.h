// The running instance's side of the file hand-over: a task that polls
// "deliver-md.txt" and turns each line a later launch appended into an
// "open-md-file" event for the UI, then brings the main window forward.
//
// A change is a modification time later than the last one seen. The watcher
// reads the file and empties it in place while it holds the exclusive flock
// that appending launches hold while they write, so a line is either read
// before the file is emptied or written after it, never erased unread. The
// time seen after emptying is the watcher's own: a launch that appends in the
// same coarse time-stamp tick leaves the time unchanged but the file no
// longer empty, and a size other than the one seen at that same time counts
// as a change too. A file whose time is set back is left alone, content and
// all, until it gets a later time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stop_token>
#include <string>

#include "lib/single_instance.h"
#include "state/events.h"

namespace velmora::lib {

inline constexpr std::chrono::milliseconds kDeliverPollInterval{800};

class DeliverMdWatcher {
  public:
    // The start: the folder's hand-over file is emptied (created empty when
    // missing), so whatever an earlier run left in it is dropped without
    // events. The sink and callback must outlive the watcher.
    DeliverMdWatcher(std::filesystem::path folder, state::EventSink& events,
                     ShowMainWindow show_main_window);

    // One poll. When the file changed since the last one seen, reads and
    // empties it, logs and emits each non-blank line (trimmed) as
    // "open-md-file" and shows the main window (also for a bare wake-up or
    // an unreadable file). True when such a change was handled.
    bool tick();

    const std::filesystem::path& file() const { return file_; }

  private:
    // What the watcher last saw of the file: its modification time and, at
    // that time, its size (-1 when unknown).
    struct Seen {
        std::timespec mtime{0, 0};
        off_t size = -1;
    };

    // Under the lock: the whole text (empty when unreadable or not UTF-8),
    // then the file emptied and its new time and size taken as seen.
    std::string take_and_empty();

    std::filesystem::path file_;
    state::EventSink& events_;
    ShowMainWindow show_main_window_;
    Seen seen_;
};

// The watcher task: `watcher` polling every `interval`, until a stop is
// requested (the program never asks). The caller makes the watcher before it
// starts the task, so that the file is emptied then: a launch that hands
// over after that point is served however late the task's thread gets to
// run.
void watch_deliver_md(DeliverMdWatcher watcher,
                      std::chrono::milliseconds interval = kDeliverPollInterval,
                      std::stop_token stop = {});

}  // namespace velmora::lib
