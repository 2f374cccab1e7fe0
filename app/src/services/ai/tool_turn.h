// The tool-calling chat turn: one user message answered by a model that may
// call tools. The conversation goes to the model with the turn's tool list
// for up to three tool rounds; the calls of each round run one after
// another and their results go back with the next request; a fourth round
// is told that tools are exhausted and must answer. Text and reasoning
// stream to the UI while they arrive, and the answer is stored with the
// record of every tool call and a summary of the turn. Ollama models get
// no tools: their turns are plain turns with retrieval.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/ai/cancel.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::services::ai {

// Rounds 0 to 2 offer tools; round 3 closes the turn.
inline constexpr std::uint32_t kToolRounds = 3;

// Runs the turn to its end; a user stop is a success (what the current
// round wrote is stored as stopped). `state` may be null: the turn then
// offers only the built-in tools and the import request. A failure before
// the first model call stores at most the user's message; a failed model
// call stores a failure card.
Result<void> run_chat_turn_with_tools(state::AppState* state, state::EventSink* events,
                                      database::DbHandle& db, std::int64_t conversation_id,
                                      std::string_view turn_text, const CancelSignal& cancel);

}  // namespace velmora::services::ai
