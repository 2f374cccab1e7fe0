// Writing assistance: the text selected in the editor is rewritten,
// continued, summarised, translated, or handled by a prompt template or a
// free instruction, and the default model's answer streams back to the UI as
// "ai-write:token" events, closed by "ai-write:done" (also after a cancel)
// or "ai-write:error" (a stream that broke). Every running generation holds
// a cancel flag under the registry key -1, so one cancel stops them all.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/events.h"
#include "state/generation_registry.h"

namespace velmora::services::ai_assist {

// The generation registry's key of every writing-assist generation.
inline constexpr std::int64_t kWriteAssistKey = -1;

inline constexpr std::string_view kWriteTokenEvent = "ai-write:token";
inline constexpr std::string_view kWriteDoneEvent = "ai-write:done";
inline constexpr std::string_view kWriteErrorEvent = "ai-write:error";

struct WriteAssistRequest {
    std::string action;  // a built-in action, "prompt:" + template id, or "custom:" + instruction
    std::string selected_text;           // may hold HTML
    std::optional<std::string> context;  // may hold HTML; none is empty
};

// The chat messages for the request: the free instruction, the template
// (looked up by id or by built-in code; any failure there only selects the
// fallback) or the fallback instruction of the action.
nlohmann::ordered_json write_assist_messages(database::DbHandle& db,
                                             const WriteAssistRequest& request);

// One generation from registration to unregistration: the answer goes out
// only as events; success covers a complete and a cancelled answer.
Result<void> run_write_assist(database::DbHandle& db, state::GenerationRegistry& registry,
                              state::EventSink* events, const WriteAssistRequest& request);

// Raises every flag under the writing-assist key; nothing running is no error.
Result<void> cancel_write_assist(state::GenerationRegistry& registry);

}  // namespace velmora::services::ai_assist
