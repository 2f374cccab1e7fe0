// One streaming model request of the plain chat turn and of its
// continuations: the message list goes to the conversation's model with
// streaming on, every fragment of answer text reaches the sink as it
// arrives, and the turn's cancel flag is raced against every wait for the
// network. Ollama is spoken to over its own chat endpoint (one JSON object
// per line); every other provider through the provider request and the
// event-stream reader.
#pragma once

#include "database/ai_models.h"
#include "services/ai/cancel.h"
#include "services/ai/chat_client.h"
#include "services/ai/stream_client.h"

namespace velmora::services::ai {

// The answer and whether the output limit cut it, or the failure with the
// text received before it (always empty on the Ollama road). A cancel ends
// the call as a success with what had arrived. Every failure also goes to
// the sink's on_error.
StreamResult stream_chat_answer(const database::ai::AiModel& model, const Json& messages,
                                const CancelSignal& cancel, const StreamSink& sink);

}  // namespace velmora::services::ai
