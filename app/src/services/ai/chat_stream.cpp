// The plain turn's streaming request, on the Ollama and the provider road.
#include "services/ai/chat_stream.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "provdeck/delta_reader.h"
#include "services/ai/cancellable.h"
#include "services/http/client.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::ai";
// An error answer is read only this far; a service that sends more is not
// telling the user anything the first megabyte did not.
constexpr std::size_t kMaxErrorBody = 1 << 20;
// One line of an Ollama stream; a longer one is no chat stream.
constexpr std::size_t kMaxOllamaLine = 16u << 20;

// The callback runs before the text is moved into the error, so the sink and the caller get the
// same wording. Which sink is passed decides whether the user hears of the failure; the returned
// error carries it either way.
StreamResult failed(const StreamSink& sink, std::string partial, std::string text) {
    if (sink.on_error) sink.on_error(text);
    return std::unexpected(StreamFailure{std::move(partial), AppError::custom(std::move(text))});
}

// Also the result of a cancelled stream: the text received so far with `cut` false, so cancelling
// is not an error to the caller.
StreamResult succeeded(std::string text, bool cut) {
    StreamReply reply;
    reply.text = std::move(text);
    reply.cut_by_length = cut;
    return reply;
}

// The body of an error answer, read while the cancel flag is watched; none
// when the flag won.
std::optional<std::string> read_error_body(ChatResponse& response, const CancelSignal& cancel) {
    std::string body;
    // The size is tested before each read, so the last piece may overshoot the limit; the resize
    // below trims it. With 1,000,000 bytes held and a piece of 100,000, the body reaches 1,100,000
    // and is cut to 1,048,576.
    while (body.size() < kMaxErrorBody) {
        auto piece = response.next_chunk(&cancel);
        // A read error here just ends the body. The status already says the request failed, and
        // what arrived so far is still worth showing.
        if (!piece) break;
        if (std::holds_alternative<BodyCancelled>(*piece)) return std::nullopt;
        if (std::holds_alternative<BodyEnd>(*piece)) break;
        body += std::get<std::string>(*piece);
    }
    // The flag may have been raised after the last piece came in; cancelling then wins over
    // reporting the error.
    if (cancel.cancelled()) return std::nullopt;
    if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
    // A text never has more characters than bytes, so the byte count as limit asks for all of it.
    return vl_core::utf8::first_chars(body, body.size());
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The part both roads and the tool loop share; limits and tools are added to it afterwards.
Json request_body(const database::ai::AiModel& model, const Json& messages) {
    Json body = Json::object();
    body["model"] = model.model_id;
    body["messages"] = messages;
    body["stream"] = true;
    return body;
}

// One Ollama line: its content appended and passed on; true when it is the
// last object (done), with `cut` telling whether the limit ended it.
bool handle_ollama_line(std::string_view line, std::string& answer, const StreamSink& sink,
                        bool* cut) {
    if (line.empty()) return false;
    // The lines before the last have one shape, read without a document;
    // the last one (done, with its reason) takes the full reading.
    if (provdeck::stream::detail::OllamaLine quick;
        provdeck::stream::detail::read_ollama_line(line, quick) && !quick.done) {
        if (quick.content.present) {
            std::string_view text = quick.content.text();
            answer += text;
            if (sink.on_token) sink.on_token(text);
        }
        return false;
    }
    // Parsing with exceptions turned off gives a discarded value for malformed text, so a broken
    // line is skipped and the stream goes on.
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    if (auto m = value.find("message"); m != value.end() && m->is_object()) {
        if (auto c = m->find("content"); c != m->end() && c->is_string()) {
            const auto& text = c->get_ref<const std::string&>();
            // The last object may carry content as well, so the text is taken before `done` is
            // looked at.
            answer += text;
            if (sink.on_token) sink.on_token(text);
        }
    }
    // A null `cut` marks the leftover line after the end of the body, where only its content
    // matters because nothing more will be read.
    if (!cut) return false;
    if (auto d = value.find("done"); d != value.end() && d->is_boolean() && d->get<bool>()) {
        // Only the string "length" counts as cut. With `{"done":true,"done_reason":"stop"}`, or
        // with no reason at all, the answer is complete.
        auto r = value.find("done_reason");
        *cut = r != value.end() && r->is_string() && r->get_ref<const std::string&>() == "length";
        return true;
    }
    return false;
}

// Two sinks split the failures: `before_stream` gets those that happen before the answer's body is
// read, `sink` gets the tokens and any failure after that. Cancelling at any stage returns success
// with the text so far.
StreamResult stream_ollama(const database::ai::AiModel& model, const Json& messages,
                           const CancelSignal& cancel, const StreamSink& sink,
                           const StreamSink& before_stream) {
    const std::string url = normalize_base_url(model.api_url) + "/api/chat";
    vl_core::log::info(kLogTarget, "[Ollama] POST {} (raw api_url={}) model={} msgs={}",
                       http::redact_url(url), http::redact_url(model.api_url), model.model_id,
                       messages.size());
    Json body = request_body(model, messages);
    // Done before the body is moved into the request, so a refusal here costs no network traffic.
    if (auto limited = build_ollama_chat_body(body, model); !limited) {
        return failed(before_stream, {}, limited.error().display());
    }
    ChatRequest request;
    request.client = shared_ai_http_client().settings();
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);

    SendOutcome sent = send_unless_cancelled(request, cancel);
    if (std::holds_alternative<Cancelled>(sent)) return succeeded({}, false);
    if (auto* error = std::get_if<http::HttpError>(&sent)) {
        vl_core::log::warn(kLogTarget, "[Ollama] 请求发送失败: {}",
                           describe_send_failure(*error, url));
        return failed(before_stream, {}, describe_ollama_send_error(*error, http::redact_url(url)));
    }
    auto& response = std::get<ChatResponse>(sent);
    // Taken once the headers are in, so the logged time is the wait between the headers and the
    // first piece of body, not the whole request.
    const auto headers_at = std::chrono::steady_clock::now();
    if (!is_success(response.status())) {
        auto text = read_error_body(response, cancel);
        // No text means the cancel flag won, so the error status is not reported at all.
        if (!text) return succeeded({}, false);
        vl_core::log::warn(kLogTarget, "[Ollama] 非 200 响应: {} body={}",
                           http::status_display(response.status()),
                           vl_core::utf8::first_chars(*text, 500));
        return failed(
            before_stream, {},
            fmt::format("Ollama 返回错误 {}: {}", http::status_display(response.status()), *text));
    }

    std::string buffer, answer;
    bool first_chunk = true;
    for (;;) {
        auto piece = response.next_chunk(&cancel);
        if (!piece) return failed(sink, {}, "流读取错误: " + error_chain_text(piece.error()));
        if (std::holds_alternative<BodyCancelled>(*piece))
            return succeeded(std::move(answer), false);
        if (std::holds_alternative<BodyEnd>(*piece)) break;
        if (first_chunk) {
            first_chunk = false;
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - headers_at);
            vl_core::log::info(kLogTarget,
                               "[Ollama] 首个响应字节到达，耗时 {}ms（Ollama 已开始返回）",
                               waited.count());
        }
        // Network pieces do not follow line ends. A piece holding one full line and half of the
        // next yields the first line now, and the half stays in `buffer` until the rest arrives.
        for (const auto& line : take_complete_lines(buffer, std::get<std::string>(*piece))) {
            bool cut = false;
            // Returns at the `done` object without waiting for the connection to close.
            if (handle_ollama_line(line, answer, sink, &cut))
                return succeeded(std::move(answer), cut);
        }
        // Tested after the complete lines are taken out, so the limit applies to one pending line
        // and not to the size of the answer.
        if (buffer.size() > kMaxOllamaLine) {
            return failed(sink, {}, "流读取错误: 响应的一行超过 16 MiB，不是 Ollama 的对话流");
        }
        // Catches a flag raised while the lines were being handled, before another read begins.
        if (cancel.cancelled()) return succeeded(std::move(answer), false);
    }
    // The body may end without a final line break, which leaves its last line here. It gets the
    // same handling after a trailing CR is dropped, and its text still reaches the answer.
    if (!buffer.empty()) {
        std::string last = vl_core::utf8::first_chars(buffer, buffer.size());
        if (last.ends_with('\r')) last.pop_back();
        handle_ollama_line(last, answer, sink, nullptr);
    }
    return succeeded(std::move(answer), false);
}

// Follows the same order as the Ollama road: body, request, status, stream. Failures up to the
// status check go to `before_stream`.
StreamResult stream_provider(const database::ai::AiModel& model, const Json& messages,
                             const CancelSignal& cancel, const StreamSink& sink,
                             const StreamSink& before_stream) {
    Json body = request_body(model, messages);
    if (auto limited = build_ollama_chat_body(body, model); !limited) {
        return failed(before_stream, {}, limited.error().display());
    }
    const ChatRequest request = build_chat_http_request(shared_ai_http_client(), model, body);
    SendOutcome sent = complete_unless_cancelled(request, model.provider, request.body, cancel);
    if (std::holds_alternative<Cancelled>(sent)) return succeeded({}, false);
    if (auto* error = std::get_if<http::HttpError>(&sent)) {
        return failed(before_stream, {}, "API 请求失败: " + error_chain_text(*error));
    }
    auto& response = std::get<ChatResponse>(sent);
    if (!is_success(response.status())) {
        auto text = read_error_body(response, cancel);
        if (!text) return succeeded({}, false);
        return failed(before_stream, {},
                      map_http_error(static_cast<unsigned>(response.status()), *text));
    }
    const auto protocol = provider_uses_openai_protocol(model.provider)
                              ? provdeck::stream::Protocol::OpenAiCompatible
                              : provdeck::stream::Protocol::Anthropic;
    // From here on the live sink is passed, so the choice of failure report no longer has any
    // effect.
    return stream_chat_sse(response, sink, cancel, protocol);
}

bool blank(std::string_view text) {
    return vl_core::trim_white_space(text).empty();
}

// The tool calls of one stream under construction, by stream index.
class ToolCallAccumulator {
  public:
    // Takes the id of the parser that will deliver the events; with another id the made-up call
    // ids would not be recognised.
    explicit ToolCallAccumulator(std::string stream_id) : stream_id_(std::move(stream_id)) {}

    void start(const provdeck::stream::ToolCallStart& event) {
        // Creates the entry or finds an existing one. Only id and name are set, so arguments
        // already collected under this key are kept.
        auto& call = calls_[event.key];
        // The parser makes an id up for a call that came without one; the
        // turn gives such calls ids of its own.
        call.id = event.id == provdeck::stream::generated_tool_id(stream_id_, event.key)
                      ? std::string()
                      : event.id;
        call.name = event.name;
    }
    // Arguments arrive in fragments and are joined in order: `{"q":` and then `"x"}` make
    // `{"q":"x"}`. A fragment before its start event opens a nameless entry, which `take` leaves
    // out if no name follows.
    void append(const provdeck::stream::ToolCallArgsDelta& event) {
        calls_[event.key].arguments += event.arguments;
    }
    // Ascending by index, without the calls that never got a name.
    std::vector<ToolCall> take() {
        std::vector<ToolCall> out;
        // The map is sorted by key, so calls come out by stream index even if their starts arrived
        // in another order.
        for (auto& [key, call] : calls_)
            if (!blank(call.name)) out.push_back(std::move(call));
        calls_.clear();
        return out;
    }

  private:
    std::string stream_id_;
    std::map<std::uint64_t, ToolCall> calls_;
};

// What one tool stream has gathered so far. Reasoning is kept apart from the caller's string until
// the stream's outcome is known.
struct ToolStreamState {
    std::string content;
    std::string reasoning;
    ToolCallAccumulator calls;
};

// Runs for each fed chunk and once more for the drained rest, so state and sink see the events in
// stream order.
void apply_tool_stream_events(const std::vector<provdeck::stream::StreamEvent>& events,
                              ToolStreamState& state, const StreamSink& sink) {
    namespace ps = provdeck::stream;
    for (const auto& event : events) {
        if (const auto* text = std::get_if<ps::TextDelta>(&event)) {
            state.content += text->text;
            if (sink.on_token) sink.on_token(text->text);
        } else if (const auto* thought = std::get_if<ps::ReasoningDelta>(&event)) {
            // Empty reasoning pieces are dropped here, so the sink is not called for them; text
            // pieces are passed on even when empty.
            if (thought->text.empty()) continue;
            state.reasoning += thought->text;
            if (sink.on_reasoning) sink.on_reasoning(thought->text);
        } else if (const auto* start = std::get_if<ps::ToolCallStart>(&event)) {
            state.calls.start(*start);
        } else if (const auto* args = std::get_if<ps::ToolCallArgsDelta>(&event)) {
            state.calls.append(*args);
        }
    }
}

ToolStreamResult tool_stream_failed(const StreamSink& sink, std::string partial, std::string text) {
    if (sink.on_error) sink.on_error(text);
    return std::unexpected(StreamFailure{std::move(partial), AppError::custom(std::move(text))});
}

// Keeps the text and reasoning of a cancelled stream but hands over no tool calls, since their
// arguments may have stopped halfway.
ToolStreamReply tool_stream_stopped(ToolStreamState& state, std::string& reasoning) {
    reasoning += state.reasoning;
    ToolStreamReply reply;
    reply.content = std::move(state.content);
    return reply;
}

}  // namespace

// Streams one round of the tool loop. `reasoning` is appended to, not replaced, so a caller can
// gather it over several rounds; on a failure it is left as it was. Cancelling gives a reply
// without tool calls, and a failure after the stream began carries the partial content.
ToolStreamResult stream_openai_chat_with_tools(const database::ai::AiModel& model,
                                               const Json& messages, const Json& tools,
                                               const CancelSignal& cancel, const StreamSink& sink,
                                               std::string& reasoning) {
    namespace ps = provdeck::stream;
    Json body = request_body(model, messages);
    if (auto limited = build_ollama_chat_body(body, model); !limited) {
        return tool_stream_failed(sink, {}, limited.error().display());
    }
    // `tool_choice` is set only along with a list that has entries; without tools the request is
    // the same as a plain one.
    if (tools.is_array() && !tools.empty()) {
        body["tools"] = tools;
        body["tool_choice"] = "auto";
    }
    const ChatRequest request = build_chat_http_request(shared_ai_http_client(), model, body);
    // The redacted form is kept for the failure text below, while the request itself uses the full
    // address.
    const std::string url = http::redact_url(request.url);

    SendOutcome sent = complete_unless_cancelled(request, model.provider, request.body, cancel);
    if (std::holds_alternative<Cancelled>(sent)) return ToolStreamReply{};
    if (auto* error = std::get_if<http::HttpError>(&sent)) {
        return tool_stream_failed(sink, {}, "API 请求失败: " + error_chain_text(*error));
    }
    auto& response = std::get<ChatResponse>(sent);
    if (!is_success(response.status())) {
        auto text = read_error_body(response, cancel);
        if (!text) return ToolStreamReply{};
        return tool_stream_failed(sink, {},
                                  map_http_error(static_cast<unsigned>(response.status()), *text));
    }

    ps::StreamParser parser = ps::new_stream_parser(provider_uses_openai_protocol(model.provider)
                                                        ? ps::Protocol::OpenAiCompatible
                                                        : ps::Protocol::Anthropic);
    // The stream id is read here, while the parser is still whole; draining moves the parser away
    // later.
    ToolStreamState state{{}, {}, ToolCallAccumulator(parser.stream_id)};
    for (;;) {
        // Checked on each pass as well as inside the read, so a flag raised while events were
        // being applied stops the loop before the next read.
        if (cancel.cancelled()) return tool_stream_stopped(state, reasoning);
        auto piece = response.next_chunk(&cancel);
        if (!piece) {
            // The text received so far goes along with the failure, and the pending tool calls are
            // given up.
            return tool_stream_failed(sink, std::move(state.content),
                                      "流读取错误: " + error_chain_text(piece.error()));
        }
        if (std::holds_alternative<BodyCancelled>(*piece))
            return tool_stream_stopped(state, reasoning);
        if (std::holds_alternative<BodyEnd>(*piece)) break;
        apply_tool_stream_events(ps::feed_stream_chunk(parser, std::get<std::string>(*piece)),
                                 state, sink);
        // After the end marker (or an error event) nothing more is read.
        if (parser.saw_end || parser.error) break;
    }

    // The parser may still hold events once reading stops. They are applied before the failure
    // check, so the partial content of a failed stream includes them.
    auto [events, message] = ps::drain_stream_events(std::move(parser));
    apply_tool_stream_events(events, state, sink);
    if (auto text = stream_failure_text(message, url))
        return tool_stream_failed(sink, std::move(state.content), std::move(*text));

    const auto finish = normalize_finish_reason(message);
    // Handled before the check for odd reasons, so running into the length limit counts as a reply
    // marked `cut` and not as a failure. The tool calls are left out, as their arguments may be
    // incomplete.
    if (finish == "length") {
        vl_core::log::warn(kLogTarget, "[ai] 输出截断 (finish_reason=length)");
        reasoning += state.reasoning;
        ToolStreamReply reply;
        reply.content = std::move(state.content);
        reply.cut = true;
        return reply;
    }
    // A missing reason, "stop" and "tool_calls" pass; any other value still present at this point
    // fails the round with its name in the message and the content as partial text.
    if (finish && *finish != "stop" && *finish != "tool_calls") {
        return tool_stream_failed(sink, std::move(state.content),
                                  fmt::format("AI 异常终止 (finish_reason={})", *finish));
    }
    ToolStreamReply reply;
    if (blank(state.content) && !blank(state.reasoning)) {
        // A model that answered only in its reasoning: that is the answer.
        state.content += state.reasoning;
        // The reasoning is sent again as answer text and is not added to `reasoning`, so it is
        // kept only once. Appending keeps the content equal to the tokens sent: if "\n" had
        // already gone out and the reasoning is "42", the sink gets "42" and the content is
        // "\n42".
        if (sink.on_token) sink.on_token(state.reasoning);
    } else {
        reasoning += state.reasoning;
    }
    reply.content = std::move(state.content);
    // The only exit that hands over tool calls: the stream has ended and its finish reason was
    // accepted.
    reply.tool_calls = state.calls.take();
    return reply;
}

StreamResult stream_chat_answer(const database::ai::AiModel& model, const Json& messages,
                                const CancelSignal& cancel, const StreamSink& sink,
                                FailureReport report) {
    // Its callbacks are empty and each caller tests them before use, so an early failure passed to
    // it reaches only the returned error.
    const StreamSink silent;
    const StreamSink& before_stream = report == FailureReport::All ? sink : silent;
    // Only the exact provider name "ollama" takes the line-based road; any other value goes
    // through the provider request and its event stream.
    if (model.provider == "ollama")
        return stream_ollama(model, messages, cancel, sink, before_stream);
    return stream_provider(model, messages, cancel, sink, before_stream);
}

}  // namespace velmora::services::ai
