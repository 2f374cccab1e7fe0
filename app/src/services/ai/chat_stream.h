// One streaming model request of the plain chat turn and of its
// continuations: the message list goes to the conversation's model with
// streaming on, every fragment of answer text reaches the sink as it
// arrives, and the turn's cancel flag is raced against every wait for the
// network. Ollama is spoken to over its own chat endpoint (one JSON object
// per line); every other provider through the provider request and the
// event-stream reader. Both go through the shared AI client, within the
// AI time limits of services/ai/chat_client.h.
#pragma once

#include <expected>
#include <string>
#include <vector>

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

// A tool call as the model made it; `arguments` is the JSON text exactly as
// the model produced it (not parsed here). `id` is empty when the model gave
// none.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
};

struct ToolStreamReply {
    std::string content;
    std::vector<ToolCall> tool_calls;  // in the order of their stream index
    bool cut = false;                  // the output limit ended the answer
};

using ToolStreamResult = std::expected<ToolStreamReply, StreamFailure>;

// One streaming request of the tool-calling turn (any provider but Ollama's
// own endpoint): `tools` (possibly empty) is offered with tool_choice
// "auto", text goes to on_token and reasoning to on_reasoning as they
// arrive, and the tool-call pieces are merged by their stream index. The
// call's reasoning is appended to `reasoning`, except when it stands in for
// an answer that had no text. A cancel ends the call as a success with what
// had arrived and no tool calls; a cut answer drops its tool calls (their
// arguments are incomplete). Every failure also goes to on_error.
ToolStreamResult stream_openai_chat_with_tools(const database::ai::AiModel& model,
                                               const Json& messages, const Json& tools,
                                               const CancelSignal& cancel, const StreamSink& sink,
                                               std::string& reasoning);

}  // namespace velmora::services::ai
