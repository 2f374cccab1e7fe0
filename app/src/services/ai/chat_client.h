// The one road to chat endpoints: which wire protocol a model service speaks,
// the request for it (URL, headers, body) as a plain record, the send with
// one resend for endpoints that refuse sampling parameters, the reading of
// replies and the user-facing texts of HTTP and transport failures.
//
// Callers prepare every body in the OpenAI chat-completions form; the
// Anthropic Messages form is made only here, at the wire. A request is a
// record, so each attempt gets a fresh curl handle. Sending blocks the
// calling thread (the blocking pool); the answer's body is read on demand,
// piece by piece for streams (services/ai/stream_client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/ai_models.h"
#include "services/ai/cancel.h"
#include "services/http/client.h"

namespace velmora::services::ai {

using Json = nlohmann::ordered_json;

// ---- protocol and limits -------------------------------------------------------------

// Whether the provider's preset speaks the OpenAI protocol; an unknown id
// does. The Anthropic protocol is used exactly when this is false.
bool provider_uses_openai_protocol(std::string_view provider);
bool provider_uses_anthropic_protocol(std::string_view provider);

enum class LimitSource { User, Endpoint, Preset };
// "user", "endpoint", "preset".
std::string_view limit_source_name(LimitSource source);

struct TokenLimits {
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output;
    LimitSource source = LimitSource::Preset;
    std::optional<LimitSource> context_window_source;
    std::optional<LimitSource> max_output_source;

    // {contextWindow, maxOutput, source, contextWindowSource, maxOutputSource}
    Json to_json() const;
    bool operator==(const TokenLimits&) const = default;
};

// The row's own limits (limits_source "user" or "endpoint") merged over the
// preset's entry for its model; none when neither knows a value.
std::optional<TokenLimits> resolve_model_limits(const database::ai::AiModel& model);
// The row's max_tokens, lowered to the resolved output limit when positive.
std::optional<std::int64_t> configured_output_limit(const database::ai::AiModel& model);

// ---- requests ------------------------------------------------------------------------

// One request to a chat endpoint, with the settings of the client it goes
// through. Sent with Content-Length; the body's member order is kept.
struct ChatRequest {
    http::ClientSettings client;
    std::string method = "POST";
    std::string url;
    std::vector<http::Header> headers;
    Json body;
    // Per-request overrides of the client's settings (the model tests' 12 s).
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    // A body that has begun and then brings no byte for this long fails as
    // a time-out; none: the process-wide read-idle limit below.
    std::optional<std::chrono::milliseconds> read_idle_timeout;
};

// The bounds every AI request is held to, whatever client it goes through:
// the whole request (a stream that is still delivering included), and the
// longest silence of an answer whose body has begun. The silence is counted
// only from the first body byte on, since a local model may read a long
// prompt for minutes before its first token; once it writes, it pauses for
// seconds at most, so five minutes without a byte is a service that hung.
struct AiTimeLimits {
    std::chrono::milliseconds total{600'000};
    std::chrono::milliseconds read_idle{300'000};
};
AiTimeLimits ai_time_limits();
// Replaces the process-wide bounds (tests shorten them so that a silent
// service fails within moments).
void set_ai_time_limits(const AiTimeLimits& limits);

// The process-wide client for AI requests: the program's proxy rule and a
// total time-out of 600 s per request. Built on first use.
const http::HttpClient& shared_ai_http_client();
void init_shared_http_client();

// The request for a model service and a prepared body (the output limit
// goes only into an Anthropic body that carries none). Never fails: a bad
// address fails when sent.
ChatRequest build_chat_http_request(const http::HttpClient& client,
                                    const database::ai::AiModel& model, const Json& body);
// The protocol switch under build_chat_http_request.
ChatRequest build_provider_request(const http::HttpClient& client, std::string_view provider,
                                   std::string_view api_url,
                                   const std::optional<std::string>& api_key, const Json& body,
                                   std::int64_t output_limit);

// The base address for Ollama paths ("{}/api/chat"): trimmed, trailing "#"
// then "/" removed, then one trailing "/v1".
std::string normalize_base_url(std::string_view api_url);

// ---- responses -----------------------------------------------------------------------

struct BodyEnd {};
struct BodyCancelled {};
// The next piece of an answer's body: bytes, its end, or a cancel.
using BodyPiece = std::variant<std::string, BodyEnd, BodyCancelled>;

// An answer whose status and headers have arrived; the body is read on
// demand. Dropping it ends the transfer.
class ChatResponse {
  public:
    struct Transfer;
    explicit ChatResponse(std::unique_ptr<Transfer> transfer);
    // An answer already read whole (a 400/422 handed back after its body was read).
    ChatResponse(long status, std::vector<http::Header> headers, std::string url, std::string body);
    ChatResponse(ChatResponse&&) noexcept;
    ChatResponse& operator=(ChatResponse&&) noexcept;
    ~ChatResponse();

    long status() const;
    const std::vector<http::Header>& headers() const;
    std::optional<std::string_view> header(std::string_view name) const;
    // The URL that answered.
    const std::string& url() const;

    // Waits for the next body bytes; a set cancel flag ends the wait at once.
    std::expected<BodyPiece, http::HttpError> next_chunk(const CancelSignal* cancel = nullptr);
    // The rest of the body (at most the client's max_body_bytes).
    std::expected<std::string, http::HttpError> read_body();
    // The rest of the body as text, invalid UTF-8 replaced; what had arrived
    // when reading failed.
    std::string read_text();

  private:
    std::unique_ptr<Transfer> transfer_;
};

using ChatResult = std::expected<ChatResponse, http::HttpError>;

// Sends the request and returns once the answer's headers are in. For the
// OpenAI protocol, a 400 or 422 to a body with sampling parameters that is
// no context overflow and names one of them is sent once more without the
// four (a warning is logged). The answer is not judged otherwise. A set
// cancel flag ends the wait with a transport error.
ChatResult chat_completion_json(const ChatRequest& request, std::string_view provider,
                                const Json& body, const CancelSignal* cancel = nullptr);

// The reply text of a whole 2xx JSON answer: choices[0].message.content, or
// the joined text blocks of an Anthropic answer; none when absent.
std::optional<std::string> extract_reply_text(std::string_view provider, const Json& response);

// The user-facing text of an HTTP error answer.
std::string map_http_error(unsigned status, std::string_view body);
// The text of a failed Ollama request (a connection hint for time-outs and
// refused connections).
std::string describe_ollama_send_error(const http::HttpError& error, std::string_view url);
// The error and its causes joined by " ← "; a system error as
// "{text} [io kind={kind} os_error=Some({code})]".
std::string error_chain_text(const http::HttpError& error);

}  // namespace velmora::services::ai
