// The events of a chat turn: answer and reasoning fragments, the failure,
// the rounds and tool calls of the tool loop, and the end. Every payload
// names the conversation so that a window shows only its own; ai:done
// carries the conversation id as a bare number. An event without a sink to
// go to is dropped, and emitting never waits for the UI.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/ai_chat.h"
#include "services/ai/stream_client.h"
#include "state/events.h"

namespace velmora::services::ai {

inline constexpr std::string_view kAiTokenEvent = "ai:token";
inline constexpr std::string_view kAiReasoningEvent = "ai:reasoning";
inline constexpr std::string_view kAiErrorEvent = "ai:error";
inline constexpr std::string_view kAiRoundEvent = "ai:round";
inline constexpr std::string_view kAiToolCallEvent = "ai:tool_call";
inline constexpr std::string_view kAiDoneEvent = "ai:done";

// {conversationId, content}
void emit_ai_token(state::EventSink* events, std::int64_t conversation_id, std::string_view text);
// {conversationId, content}
void emit_ai_reasoning(state::EventSink* events, std::int64_t conversation_id,
                       std::string_view text);
// {conversationId, error}
void emit_ai_error(state::EventSink* events, std::int64_t conversation_id, std::string_view text);
// {conversationId, round}
void emit_ai_round(state::EventSink* events, std::int64_t conversation_id, std::uint32_t round);
// The conversation id alone.
void emit_ai_done(state::EventSink* events, std::int64_t conversation_id);

// The receiver of a chat turn's stream: on_token emits ai:token, on_error
// ai:error and on_reasoning ai:reasoning for the conversation; on_done is
// left empty.
StreamSink chat_stream_sink(state::EventSink* events, std::int64_t conversation_id);

}  // namespace velmora::services::ai

namespace velmora::services::skills {

// ai:tool_call: the SkillCall's keys with conversationId appended last.
void emit_tool_call(state::EventSink* events, std::int64_t conversation_id,
                    const database::ai::SkillCall& call);

}  // namespace velmora::services::skills
