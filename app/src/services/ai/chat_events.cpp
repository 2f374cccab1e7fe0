/*
 * Turns each happening of a chat turn into a named event with a JSON payload and hands it to the
 * sink. The text emitters build their payload first and pass it to one shared sender, which
 * absorbs a missing sink and a throwing one. The stream sink wires those emitters to the callbacks
 * of a running stream. Tool calls take a path of their own, because their payload is a whole
 * record that may fail to serialise.
 */
#include "services/ai/chat_events.h"

#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 cannot be written as JSON; the event is then sent with the
// text decoded lossily rather than lost.
Json text_payload(std::int64_t conversation_id, std::string_view key, std::string_view text) {
    Json payload;
    payload["conversationId"] = conversation_id;
    if (vl_core::utf8::is_valid(text))
        payload[std::string(key)] = std::string(text);
    else
        payload[std::string(key)] = vl_core::utf8_lossy(text);
    return payload;
}

// Catches whatever the sink throws, so callers inside a stream callback need no handling of their
// own.
void send(state::EventSink* events, std::string_view name, const Json& payload) {
    if (events == nullptr) return;
    try {
        events->emit(name, payload);
    } catch (...) {
        // An event that cannot be delivered is dropped; the turn goes on.
    }
}

}  // namespace

void emit_ai_token(state::EventSink* events, std::int64_t conversation_id, std::string_view text) {
    send(events, kAiTokenEvent, text_payload(conversation_id, "content", text));
}

void emit_ai_reasoning(state::EventSink* events, std::int64_t conversation_id,
                       std::string_view text) {
    send(events, kAiReasoningEvent, text_payload(conversation_id, "content", text));
}

void emit_ai_error(state::EventSink* events, std::int64_t conversation_id, std::string_view text) {
    send(events, kAiErrorEvent, text_payload(conversation_id, "error", text));
}

void emit_ai_round(state::EventSink* events, std::int64_t conversation_id, std::uint32_t round) {
    Json payload;
    payload["conversationId"] = conversation_id;
    payload["round"] = round;
    send(events, kAiRoundEvent, payload);
}

void emit_ai_done(state::EventSink* events, std::int64_t conversation_id) {
    // The parentheses matter: the id becomes a plain number such as 7, not an object or a
    // one-element array.
    send(events, kAiDoneEvent, Json(conversation_id));
}

StreamSink chat_stream_sink(state::EventSink* events, std::int64_t conversation_id) {
    StreamSink sink;
    // The lambdas keep the raw pointer, so the event sink must outlive the returned StreamSink; a
    // null pointer is fine, since the sender checks it for each event.
    sink.on_token = [events, conversation_id](std::string_view text) {
        emit_ai_token(events, conversation_id, text);
    };
    sink.on_error = [events, conversation_id](std::string_view text) {
        emit_ai_error(events, conversation_id, text);
    };
    sink.on_reasoning = [events, conversation_id](std::string_view text) {
        emit_ai_reasoning(events, conversation_id, text);
    };
    return sink;
}

}  // namespace velmora::services::ai

namespace velmora::services::skills {

void emit_tool_call(state::EventSink* events, std::int64_t conversation_id,
                    const database::ai::SkillCall& call) {
    nlohmann::ordered_json payload;
    try {
        payload = database::ai::to_json(call);
        (void)payload.dump();  // a text that cannot be written fails here, not in the shell
    } catch (...) {
        // The fallback drops the whole call and starts from an empty object, so listeners still
        // get an event that names the conversation.
        payload = nlohmann::ordered_json::object();
    }
    // Set after the conversion, because an ordered object keeps insertion order and the fallback
    // object needs the key too.
    payload["conversationId"] = conversation_id;
    if (events == nullptr) return;
    try {
        events->emit(ai::kAiToolCallEvent, payload);
    } catch (...) {
    }
}

}  // namespace velmora::services::skills
