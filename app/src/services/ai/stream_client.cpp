// stream_chat_sse and the Ollama helpers of services/ai/stream_client.h.
#include "services/ai/stream_client.h"

#include "provdeck/client.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace ps = provdeck::stream;

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::ai";

// Forwards text deltas only; other events are dropped. With a null saw_error, as in the final
// drain, error events go unnoticed here because the message outcome reports them. An error does
// not stop the loop, so deltas after it in the same batch still reach the sink.
void pass_tokens(const std::vector<ps::StreamEvent>& events, const StreamSink& sink,
                 bool* saw_error = nullptr) {
    for (const auto& event : events) {
        if (auto* delta = std::get_if<ps::TextDelta>(&event)) {
            if (sink.on_token) sink.on_token(delta->text);
        } else if (saw_error && std::holds_alternative<ps::Error>(event)) {
            *saw_error = true;
        }
    }
}

StreamReply success(ps::StreamMessage message) {
    StreamReply reply;
    reply.text = ps::message_text(message);
    bool cancelled = std::holds_alternative<ps::Cancelled>(message.outcome);
    // A cancelled reply never counts as cut, even when a stop reason had already arrived.
    // Normalizing first lets one comparison cover both "max_tokens" and "length".
    reply.cut_by_length = !cancelled && normalize_finish_reason(message) == "length";
    // The move comes last because the text and the flag above are read from the message.
    reply.message = std::move(message);
    return reply;
}

// Gives the same text to the sink and to the returned error, and keeps the text received so far so
// that the caller can still use it.
StreamResult failure(const StreamSink& sink, const ps::StreamMessage& message, std::string text) {
    if (sink.on_error) sink.on_error(text);
    return std::unexpected(StreamFailure{ps::message_text(message), AppError::custom(text)});
}

}  // namespace

StreamResult stream_chat_sse(ChatResponse& response, const StreamSink& sink,
                             const CancelSignal& cancel, ps::Protocol protocol) {
    const std::string url = response.url();
    ps::StreamParser parser = ps::new_stream_parser(protocol);
    for (;;) {
        // Catches a cancel raised while the previous tokens were being handed out, before another
        // read starts. Finishing consumes the parser, so each exit does it exactly once and leaves
        // the loop.
        if (cancel.cancelled()) return success(ps::finish_stream(std::move(parser)));
        auto piece = response.next_chunk(&cancel);
        if (!piece) {
            // The parser is closed only to recover the partial text; the read error itself
            // supplies the failure text, so the outcome is not consulted.
            auto message = ps::finish_stream(std::move(parser));
            return failure(sink, message, "流读取错误: " + error_chain_text(piece.error()));
        }
        // A cancel during the read is a success that carries whatever had arrived, not a failure.
        if (std::holds_alternative<BodyCancelled>(*piece))
            return success(ps::finish_stream(std::move(parser)));
        if (std::holds_alternative<BodyEnd>(*piece)) break;
        bool saw_error = false;
        pass_tokens(ps::feed_stream_chunk(parser, std::get<std::string>(*piece)), sink, &saw_error);
        // An error event ends the reading without waiting for the body to close; the failure text
        // is taken from the outcome after the drain.
        if (saw_error) break;
    }

    // Draining can yield last events, which must reach the sink before the outcome is judged.
    auto [events, message] = ps::drain_stream_events(std::move(parser));
    pass_tokens(events, sink);
    if (auto text = stream_failure_text(message, url))
        return failure(sink, message, std::move(*text));
    return success(std::move(message));
}

std::optional<std::string> stream_failure_text(const ps::StreamMessage& message,
                                               std::string_view url) {
    return std::visit(
        [&](const auto& outcome) -> std::optional<std::string> {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, ps::Complete>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, ps::Truncated>) {
                vl_core::log::warn(kLogTarget, "[ai] 流在结束标记前断开（跳过 {} 个解析失败的帧）",
                                   message.invalid_frames);
                return "AI 服务的响应在结束前中断（连接断开或服务端中途停止），回复不完整";
            } else if constexpr (std::is_same_v<T, ps::Failed>) {
                return "AI 服务中途出错: " + outcome.message;
            } else if constexpr (std::is_same_v<T, ps::NotEventStream>) {
                // A web page instead of a stream gets its own hint about the API path. Any other
                // body is quoted by its first 200 characters, counted as characters so that no
                // UTF-8 sequence is split.
                if (provdeck::client::looks_like_html(outcome.body))
                    return "接口返回的是网页而不是模型响应，请检查「模型服务」里的 API "
                           "地址路径是否正确（请求地址：" +
                           std::string(url) + "）";
                return "接口没有返回事件流（请求地址：" + std::string(url) + "），响应开头：" +
                       vl_core::utf8::first_chars(outcome.body, 200);
            } else {
                // Takes every outcome not named above, Cancelled included; the cancel exits of
                // stream_chat_sse return before asking for a failure text.
                return "流式响应异常结束: " + std::string(ps::outcome_name(outcome));
            }
        },
        message.outcome);
}

void wait_for_cancel(const CancelSignal& cancel) {
    cancel.wait();
}

std::optional<std::string> normalize_finish_reason(const ps::StreamMessage& message) {
    if (!message.stop_reason) return std::nullopt;
    // For example "end_turn" becomes "stop" and "tool_use" becomes "tool_calls", while "stop" or
    // an unknown word passes through unchanged.
    std::string word = message.stop_reason->text();
    if (word == "end_turn" || word == "stop_sequence" || word == "pause_turn") return "stop";
    if (word == "tool_use") return "tool_calls";
    if (word == "max_tokens") return "length";
    return word;
}

Result<void> build_ollama_chat_body(Json& body, const database::ai::AiModel& model) {
    auto n = configured_output_limit(model);
    // Without a configured limit the body is left untouched and is not even checked to be an
    // object.
    if (!n) return {};
    if (model.provider == "ollama") {
        if (!body.is_object()) return std::unexpected(AppError::custom("请求体必须是 JSON 对象"));
        // Options already in the body are kept; only num_predict is added or overwritten. Unlike
        // max_tokens below, it is also written when the limit is zero or negative.
        if (!body.contains("options")) body["options"] = Json::object();
        auto& options = body["options"];
        if (!options.is_object()) return std::unexpected(AppError::custom("options 必须是对象"));
        options["num_predict"] = *n;
        return {};
    }
    if (*n > 0) {
        if (!body.is_object()) return std::unexpected(AppError::custom("请求体必须是 JSON 对象"));
        body["max_tokens"] = *n;
    }
    return {};
}

std::vector<std::string> take_complete_lines(std::string& buffer, std::string_view chunk) {
    // Bytes stay undecoded until their LF arrives, so a character split across two chunks is
    // decoded whole. With "ab" in the buffer, the chunk "c\r\nde" gives the line "abc" and leaves
    // "de". Blank lines come out as empty strings.
    buffer.append(chunk);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        auto lf = buffer.find('\n', pos);
        if (lf == std::string::npos) break;
        std::string_view line(buffer.data() + pos, lf - pos);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        lines.push_back(vl_core::utf8_lossy(line));
        pos = lf + 1;
    }
    // Erased once at the end, since pos and the line views refer to the unshifted buffer. Without
    // an LF, pos is 0 and nothing is removed.
    buffer.erase(0, pos);
    return lines;
}

}  // namespace velmora::services::ai
