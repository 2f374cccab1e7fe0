// Reading a streamed chat answer: every text delta goes to the caller as it
// arrives, a cancel ends the read at once (also while the service is
// silent), and the end is either the whole reply or a precise failure with
// the part that had arrived. Also the small helpers of the Ollama road.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "provdeck/stream.h"
#include "services/ai/cancel.h"
#include "services/ai/chat_client.h"

namespace velmora::services::ai {

// The receiver of a running stream.
struct StreamSink {
    std::function<void(std::string_view text)> on_token;
    std::function<void(std::string_view message)> on_error;
    // A piece of the model's reasoning; only the call with tools reports
    // reasoning (stream_chat_sse never calls it).
    std::function<void(std::string_view text)> on_reasoning;
    // Left to the caller: stream_chat_sse never calls it.
    std::function<void()> on_done;
};

struct StreamReply {
    std::string text;
    bool cut_by_length = false;  // the finish reason was "length"
    provdeck::stream::StreamMessage message;
};

struct StreamFailure {
    std::string partial_text;
    AppError error;  // Custom, with the failure text
};

using StreamResult = std::expected<StreamReply, StreamFailure>;

// Reads a 2xx answer as an event stream of the given protocol (the caller
// has judged the status). Blocks until the body ends, fails or is cancelled.
StreamResult stream_chat_sse(ChatResponse& response, const StreamSink& sink,
                             const CancelSignal& cancel, provdeck::stream::Protocol protocol);

// The failure text of a stream that did not complete (logging the warning
// of one that ended before its end marker); none for a completed one. `url`
// is the request address the texts name.
std::optional<std::string> stream_failure_text(const provdeck::stream::StreamMessage& message,
                                               std::string_view url);

// Blocks until the flag is set.
void wait_for_cancel(const CancelSignal& cancel);

// The stop reason as an OpenAI finish-reason word ("stop", "tool_calls",
// "length", or the text itself); none without a stop reason.
std::optional<std::string> normalize_finish_reason(const provdeck::stream::StreamMessage& message);

// Puts the configured output limit into a body: options.num_predict for
// provider "ollama", max_tokens (when positive) for the others.
Result<void> build_ollama_chat_body(Json& body, const database::ai::AiModel& model);

// Appends the chunk and takes out every complete line (trailing CR and LF
// removed, invalid UTF-8 replaced); the rest stays in the buffer.
std::vector<std::string> take_complete_lines(std::string& buffer, std::string_view chunk);

}  // namespace velmora::services::ai
