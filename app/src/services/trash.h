// The trash's automatic purge: the long-lived task that, 60 seconds after the
// start and then every 6 hours, deletes for good the notes that have lain in
// the trash longer than the setting "trash.auto_purge_days" allows. Deleting
// notes for good (with their files) is not part of this build: each pass
// reads the setting and deletes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "database/mod.h"
#include "error.h"
#include "state/registry.h"

namespace velmora::services::trash {

inline constexpr const char* kLogTarget = "velmora_lib::services::trash";
inline constexpr std::chrono::seconds kFirstPassDelay{60};
inline constexpr std::chrono::seconds kPassInterval{21600};

// "trash.auto_purge_days" when it holds 0, 7, 30 or 90 (trimmed, an optional
// leading "+"); 30 otherwise.
Result<std::uint32_t> read_auto_purge_days(database::DbHandle& db);

// The task; returns only on a stop request. Its failures are logged and
// never end it.
void run_auto_purge(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::trash
