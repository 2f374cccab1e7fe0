// The write permission of the program's own AI (the chat and the UI's tool
// panel): the setting ai_writable, read on every call of a write tool.
#pragma once

#include <string_view>

#include "state/app_state.h"

namespace velmora::services::ai_import {

inline constexpr std::string_view kAiWritableKey = "ai_writable";

// False when ai_writable holds exactly "0" and also when the setting cannot be
// read: a permission that cannot be confirmed is not granted. A missing row
// and any other text allow writing. Never fails.
bool is_ai_writable(state::AppState& state);

}  // namespace velmora::services::ai_import
