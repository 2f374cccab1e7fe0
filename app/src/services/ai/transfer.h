// Opening a chat transfer: the request goes out and the call returns once
// the answer's status and headers are in (internal to services/ai).
#pragma once

#include <expected>

#include "services/ai/chat_client.h"

namespace velmora::services::ai {

std::expected<ChatResponse, http::HttpError> open_chat_transfer(const ChatRequest& request,
                                                                const CancelSignal* cancel);

}  // namespace velmora::services::ai
