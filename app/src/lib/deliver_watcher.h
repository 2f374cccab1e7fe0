// The running instance's side of the file hand-over: a task that polls
// "deliver-md.txt" and turns each line a later launch appended into an
// "open-md-file" event for the UI, then brings the main window forward.
//
// The watcher takes the file whole before reading it: it renames it to a
// private name, takes the same exclusive flock that appending launches hold
// while they write, reads it and deletes it. A launch that appends during
// the read therefore either finished before the lock was granted (its line
// is read) or finds its file renamed and appends to a new "deliver-md.txt"
// (read at the next tick). Emptying the file in place after reading it would
// erase such a line.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/single_instance.h"
#include "state/events.h"

namespace velmora::lib {

inline constexpr std::chrono::milliseconds kDeliverPollInterval{800};

class DeliverMdWatcher {
  public:
    // The start: whatever an earlier run left in the folder's hand-over file
    // is dropped without events. The sink and callback must outlive the watcher.
    DeliverMdWatcher(std::filesystem::path folder, state::EventSink& events,
                     ShowMainWindow show_main_window);

    // One poll. When the file exists and has content or a modification time
    // later than the last one seen, takes it, logs and emits each non-blank
    // line (trimmed) as "open-md-file" and shows the main window (also for a
    // bare wake-up or an unreadable file). True when such a change was handled.
    bool tick();

    const std::filesystem::path& file() const { return file_; }

  private:
    struct Stamp {
        dev_t dev;
        ino_t ino;
        off_t size;
        std::timespec mtime;
    };

    // The whole text of the file, taken away from its name; empty when
    // unreadable or not UTF-8. Updates last_seen_.
    std::string take();
    std::optional<std::string> take_in_place(const Stamp& stamp);

    std::filesystem::path file_;
    std::filesystem::path private_name_;
    state::EventSink& events_;
    ShowMainWindow show_main_window_;
    std::timespec last_seen_{0, 0};
    // A file that could be neither taken nor emptied: not handled again until
    // it changes, so its lines are not emitted at every tick.
    std::optional<Stamp> stuck_;
};

// The watcher task: starts a DeliverMdWatcher on `folder`, then sleeps
// `interval` and polls, until a stop is requested (the program never asks).
void watch_deliver_md(const std::filesystem::path& folder, state::EventSink& events,
                      const ShowMainWindow& show_main_window,
                      std::chrono::milliseconds interval = kDeliverPollInterval,
                      std::stop_token stop = {});

}  // namespace velmora::lib
