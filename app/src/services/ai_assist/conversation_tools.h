// Three operations on stored chat conversations: the pin flag, the export of
// a conversation as one Markdown document, and the fork into a new
// conversation, whole (a copy) or up to a chosen message (a branch).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/ai_chat.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::services::ai_assist {

// Sets is_pinned without touching updated_at; NotFound "会话 {} 不存在"
// when no row has the id.
Result<void> set_conversation_pinned(database::DbHandle& db, std::int64_t conversation_id,
                                     bool pinned);

// "# {title}\n\n" and the kept messages under their headings, trailing white
// space cut and one line feed appended.
Result<std::string> conversation_markdown(database::DbHandle& db, std::int64_t conversation_id);

// A new conversation with the source's settings and a copy of its messages
// (all of them, or those up to and including `up_to_message_id`), in one
// transaction: everything or nothing is written. The title gets "（分叉）"
// for a branch and "（副本）" for a copy.
Result<database::ai::AiConversation> fork_conversation(
    database::DbHandle& db, std::int64_t conversation_id,
    std::optional<std::int64_t> up_to_message_id);

}  // namespace velmora::services::ai_assist
