// The start-up task of LAN sync: starts the LAN sync server when the setting
// "lan_sync.enabled" is "1". The server is not part of this build, so an
// enabled server is reported as failing to start.
#pragma once

#include <string_view>

#include "state/registry.h"

namespace velmora {

inline constexpr std::string_view kLanSyncUnavailable = "局域网同步未包含在本版本";

// Runs once and returns.
void autostart_lan_sync(const state::StateRegistry& states);

}  // namespace velmora
