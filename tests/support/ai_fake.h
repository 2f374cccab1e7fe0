// A stand-in for AI model services on 127.0.0.1 (a free port): scripted
// answers written byte for byte over a raw socket, so tests choose the
// framing, the pauses between pieces and how the answer ends (a clean close,
// a reset, or silence until the fake stops). Every request is recorded with
// its method, path, headers in order and body as sent.
//
// Answers are scripted per method and path: each scripted answer is used
// once, in order; a path with no answer left gets its default answer (set
// with set_default) or a 404 JSON error. Builders below produce the three
// dialects' streams and model lists. The same fake runs standalone
// (tests/support/ai_fake_main.cpp) for the node clients and benchmarks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

struct FakeStep {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // waited before these bytes are sent
};

// How the answer ends after its last step.
enum class FakeEnd {
    Close,    // the connection is closed cleanly
    Reset,    // the connection is reset (RST)
    Silence,  // the connection stays open, nothing more is sent
};

struct FakeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Connection: close
    std::vector<FakeStep> steps;
    FakeEnd end = FakeEnd::Close;
    // With a length, the body's size goes into Content-Length (for answers
    // that are sent whole); without, the body ends where the connection does.
    bool content_length = false;
    // A pause before the status line (a listener that accepts, then waits).
    std::chrono::milliseconds head_delay{0};

    // The whole body as one string.
    std::string body() const;
};

struct RecordedRequest {
    std::string method;
    std::string path;  // as requested, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // From the whole request read until the answer's last byte was sent (or
    // the connection was held silent): the fake's own share of a request,
    // for benchmarks. Zero while the answer is still going out.
    std::chrono::nanoseconds answer_time{0};

    // The first header of that name, case ignored.
    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON with its member order; null when it is no JSON.
    nlohmann::ordered_json json() const;
};

class AiFake {
  public:
    AiFake();
    ~AiFake();
    AiFake(const AiFake&) = delete;
    AiFake& operator=(const AiFake&) = delete;

    // Binds 127.0.0.1 on a free port and serves on a thread of its own.
    void start();
    // Ends every connection (silent ones too) and the server thread.
    void stop();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;

    // Queues an answer for one request of this method and path (the query
    // of a request is ignored when matching).
    void script(std::string method, std::string path, FakeReply reply);
    // The answer for this method and path once its queue is empty.
    void set_default(std::string method, std::string path, FakeReply reply);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests are recorded; false on time-out.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_requests();

  private:
    struct Connection;
    void serve();
    void handle(int fd);
    FakeReply reply_for(const RecordedRequest& request);

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> scripts_;
    std::map<std::pair<std::string, std::string>, FakeReply> defaults_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

// ---- answers -------------------------------------------------------------------------

// A whole JSON answer with Content-Length.
FakeReply json_reply(int status, const nlohmann::ordered_json& body);
// A whole answer of any type with Content-Length.
FakeReply text_reply(int status, std::string content_type, std::string body);
// An event stream: each piece is one step ("text/event-stream", ends on close).
FakeReply sse_reply(std::vector<std::string> pieces, FakeEnd end = FakeEnd::Close);

// What a scripted stream says, written in each dialect by the builders.
struct ScriptedToolCall {
    std::string id;
    std::string name;
    std::vector<std::string> argument_pieces;
};
struct ScriptedStream {
    std::string model = "fake-model";
    std::vector<std::string> text_pieces{};
    std::vector<std::string> reasoning_pieces{};
    std::vector<ScriptedToolCall> tool_calls{};
    // OpenAI finish reason ("stop", "length", "tool_calls") or Anthropic stop
    // reason ("end_turn", "max_tokens", "tool_use", ...); empty for none.
    std::string stop_reason = "stop";
    std::optional<std::pair<std::uint32_t, std::uint32_t>> usage{};  // input, output
    bool end_marker = true;                                          // "[DONE]" / message_stop
};

// Events of one OpenAI chat-completions stream: "data: {chunk}\n\n" each.
std::vector<std::string> openai_stream_events(const ScriptedStream& stream);
// Events of one Anthropic Messages stream: "event: x\ndata: {...}\n\n" each.
std::vector<std::string> anthropic_stream_events(const ScriptedStream& stream);
// Lines of one Ollama chat stream: "{...}\n" each.
std::vector<std::string> ollama_stream_lines(const ScriptedStream& stream);

// The model lists: OpenAI {"object":"list","data":[...]}, Anthropic
// {"data":[...],"has_more":false,...}, Ollama {"models":[...]}.
FakeReply openai_models_reply(const std::vector<std::string>& ids);
FakeReply anthropic_models_reply(const std::vector<std::string>& ids);
FakeReply ollama_tags_reply(const std::vector<std::string>& names);

// A whole non-streamed answer in each dialect.
FakeReply openai_chat_reply(std::string_view text, std::string_view model = "fake-model");
FakeReply anthropic_chat_reply(std::string_view text, std::string_view model = "fake-model");
FakeReply ollama_chat_reply(std::string_view text, std::string_view model = "fake-model");

// An error answer in the OpenAI form {"error":{"message","type"}}.
FakeReply openai_error_reply(int status, std::string_view message);

// ---- scripts as JSON (the standalone fake) -------------------------------------------

// {"method","path","reply":{...},"default":bool} entries; a reply is
// {"status","headers":{..},"steps":[{"bytes","delay_ms"}],"end":"close"|"reset"|"silence",
//  "content_length":bool}.
FakeReply reply_from_json(const nlohmann::json& reply);
nlohmann::json reply_to_json(const FakeReply& reply);

}  // namespace velmora::test
