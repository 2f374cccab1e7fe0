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

// Which failures reach the sink's on_error: all of them, or only those of
// a stream that has begun (a failed send and an error status then reach the
// caller alone).
enum class FailureReport { All, StreamOnly };

// The answer and whether the output limit cut it, or the failure with the
// text received before it (always empty on the Ollama road). A cancel ends
// the call as a success with what had arrived. Failures also go to the
// sink's on_error as `report` says.
StreamResult stream_chat_answer(const database::ai::AiModel& model, const Json& messages,
                                const CancelSignal& cancel, const StreamSink& sink,
                                FailureReport report = FailureReport::All);

}  // namespace velmora::services::ai
