// A network step of a chat turn raced against the turn's cancel flag: a flag
// already raised never starts the step; a flag raised while it runs
// abandons it (its connection dropped) and the outcome is Cancelled.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "services/ai/cancel.h"
#include "services/ai/chat_client.h"
#include "services/http/client.h"

namespace velmora::services::ai {

struct Cancelled {};

// The answer whose headers are in, the send failure, or Cancelled.
using SendOutcome = std::variant<ChatResponse, http::HttpError, Cancelled>;

// Sends a prepared request as it stands (no resend).
SendOutcome send_unless_cancelled(const ChatRequest& request, const CancelSignal& cancel);
// One non-streaming call through chat_completion_json (with its resend).
SendOutcome complete_unless_cancelled(const ChatRequest& request, std::string_view provider,
                                      const Json& body, const CancelSignal& cancel);

// One log line about a failed send: the URL (without user name, password or
// query), the failure's five kinds, the proxy variables that are set (names
// only) and the chain of causes.
std::string describe_send_failure(const http::HttpError& error, std::string_view url);

}  // namespace velmora::services::ai
