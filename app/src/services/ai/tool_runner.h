// One tool call of a tool-calling chat turn: announced to the UI, routed by
// the name the model called through the turn's tool list to a built-in
// tool, the import request, the in-process MCP server or an outside one,
// turned into the text the model reads next, recorded for the stored answer
// and announced again with its outcome. A failing call never fails the
// turn: its error becomes text for the model.
//
// Only names offered this turn reach a tool. A model that makes up an
// "mcp__" name (an id of a disabled server, a tool the server never
// listed, the vl-mcp entry of this very database) is refused before
// anything is started; a write tool of the in-process server runs only
// while the user allows AI writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/ai_chat.h"
#include "database/ai_models.h"
#include "database/mod.h"
#include "services/ai/cancel.h"
#include "services/ai/chat_client.h"
#include "services/ai/chat_stream.h"
#include "services/ai/tool_list.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::services::ai {

// What every tool call of one turn shares.
struct ToolCallScope {
    state::AppState* state = nullptr;  // null: no MCP tool and no import can run
    state::EventSink* events = nullptr;
    database::DbHandle& db;
    std::int64_t conversation_id = 0;
    const database::ai::AiModel& model;
    // The folders the conversation is limited to; none without a limit.
    const std::optional<std::vector<std::int64_t>>& scope_folder_ids;
    const skills::ToolList& tools;
    const CancelSignal& cancel;
};

// The most characters of one tool result the model gets: 15 % of the
// model's context window in tokens, times 1.5 characters a token, at least
// 4000 (also for an unknown window).
std::uint64_t tool_result_budget(const database::ai::AiModel& model);

// Runs the call as the round's `round`-th tool round: emits ai:tool_call
// when it starts and when it ends, appends its SkillCall to `skill_calls`
// and its tool result message to `messages`, and returns the result text.
std::string run_tool_call(const ToolCallScope& scope, const ToolCall& call, std::uint32_t round,
                          std::vector<database::ai::SkillCall>& skill_calls, Json& messages);

}  // namespace velmora::services::ai
