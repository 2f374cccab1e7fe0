// The plain chat turn: one user message of a conversation answered without
// tools. It assembles the context, stores the user's message, streams the
// answer to the UI (a shorter history is tried when the model reports the
// conversation too long for it), continues an answer cut by the output
// limit, works out the cited notes, stores the answer with its metadata and
// ends with ai:done. The connection lock is taken per statement, never
// across a request or a wait; the cancel flag is watched by every network
// wait of the turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/ai/cancel.h"
#include "services/ai/message_attachments.h"
#include "state/events.h"

namespace velmora::services::ai {

// The text of the user's turn: the message alone, or a block describing
// each attachment followed by the message.
std::string build_turn_text(std::string_view message,
                            const std::vector<MessageAttachment>& attachments);

// Runs the turn to its end; a user stop is a success (the partial answer is
// stored as stopped). A failure before the first model call stores nothing
// or only the user's message; a failed model call stores a failure card.
Result<void> run_chat_turn(state::EventSink* events, database::DbHandle& db,
                           std::int64_t conversation_id, std::string_view turn_text, bool use_rag,
                           const CancelSignal& cancel);

}  // namespace velmora::services::ai
