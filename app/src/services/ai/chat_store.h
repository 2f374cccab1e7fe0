// What a chat turn does with the stored conversation besides plain rows: the
// automatic title of a conversation, the failure card of a failed turn, the
// duration a turn records, and the Markdown form of a conversation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/ai_chat.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::services::ai {

inline constexpr const char* kAiServiceLogTarget = "velmora_lib::services::ai";

// A title from the text of a turn's user message: white space collapsed to
// single spaces and trimmed, more than 24 characters cut to 24 and "…".
std::string derive_conversation_title(std::string_view text);

// Milliseconds since the start of the turn, as TurnMeta records them.
std::uint64_t turn_duration_ms(std::chrono::steady_clock::time_point start);

// Stores the failed answer (trimmed partial text, endReason "error") as the
// UI's failure card; a failed store is logged and passed over. Always
// returns the Custom error carrying `failure` unchanged, for the turn to
// hand back.
AppError finish_failed_turn(database::DbHandle& db, std::int64_t conversation_id,
                            const std::vector<database::ai::SkillCall>& skill_calls,
                            const std::vector<std::string>& round_texts,
                            std::chrono::steady_clock::time_point start, std::string_view failure,
                            std::string_view partial_text);

// The messages the history filter keeps as "## 我" / "## AI" sections (any
// other role as a quoted "[role]" line), each content copied as stored.
std::string render_conversation_markdown(const std::vector<database::ai::AiMessage>& messages);

}  // namespace velmora::services::ai
