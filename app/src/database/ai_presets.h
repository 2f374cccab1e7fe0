// The role preset of a chat conversation: the prompt of the enabled prompt
// template its preset_id names, which the chat adds to its system message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::ai {

// The preset's prompt as stored; none when the conversation has no preset,
// the template is gone or disabled, or its prompt is blank.
Result<std::optional<std::string>> get_preset_prompt(DbHandle& db, std::int64_t conversation_id);

}  // namespace velmora::database::ai
