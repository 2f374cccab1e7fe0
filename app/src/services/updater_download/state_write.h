// The one way the updater's operations change its state: under the state
// lock, only while a download task's generation is still current, then a
// wake-up for waiters and the event with a copy made under the lock.
#pragma once

#include <optional>

#include "services/updater_download/updater.h"

namespace velmora::services::updater_download {

// Applies `change` (called with the state, its lock held) unless
// `generation` is given and no longer current; true when it was applied.
template <class F>
bool write_state(const Updater& updater, std::optional<std::uint64_t> generation, F&& change) {
    UpdaterState& s = *updater.state;
    UpdaterSnapshot copy;
    {
        std::lock_guard lock(s.state_lock);
        if (generation && s.generation != *generation) return false;
        change(s);
        copy = s.snap;
    }
    s.changed.notify_all();
    emit_state(updater, copy);
    return true;
}

}  // namespace velmora::services::updater_download
