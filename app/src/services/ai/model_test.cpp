/*
 * Sends a one-word chat request to the configured model, times the exchange and returns the start
 * of the answer. test_model refuses blank settings first, then takes one of two roads: Ollama's
 * own chat endpoint or the request built for the other providers. Both check the transport, the
 * status and the JSON in that order and turn each failure into an error with display text. Both
 * hand back an optional text, and an empty one still counts as a passed test, only without a
 * sample.
 */
#include "services/ai/model_test.h"

#include <fmt/format.h>

#include <chrono>

#include "services/ai/chat_client.h"
#include "services/http/client.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

// Put on both requests as their total time, replacing whatever the request held before.
constexpr std::chrono::milliseconds kTestTimeout{12'000};
constexpr std::size_t kSampleChars = 40;
constexpr std::size_t kOllamaDetailChars = 200;

Json ping_messages() {
    return Json::array({Json{{"role", "user"}, {"content", "ping"}}});
}

// Uses the address and the model id only; the API key of the config is not sent on this road.
Result<std::optional<std::string>> ollama_reply(const ModelTestConfig& config) {
    Json body;
    body["model"] = config.model_id;
    body["messages"] = ping_messages();
    body["stream"] = false;
    // Ollama's limit on generated tokens: one is enough to show that the model loads and answers.
    body["options"] = Json{{"num_predict", 1}};
    ChatRequest request;
    request.client = shared_ai_http_client().settings();
    request.url = normalize_base_url(config.api_url) + "/api/chat";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    request.total_timeout = kTestTimeout;

    auto response = chat_completion_json(request, config.provider, body);
    if (!response)
        return fail(AppError::custom(describe_ollama_send_error(response.error(), request.url)));
    // The status is checked before the body is parsed, so an error page is never reported as bad
    // JSON. Its text is cut to 200 characters to keep the message readable.
    if (response->status() < 200 || response->status() > 299)
        return fail(AppError::custom(fmt::format(
            "Ollama 返回错误 {}\n详情: {}\n\n建议：先确认本地已 `ollama pull {}` 拉到此模型",
            http::status_display(response->status()),
            vl_core::utf8::first_chars(response->read_text(), kOllamaDetailChars),
            config.model_id)));
    auto text = response->read_body();
    if (!text) return fail(AppError::custom(describe_ollama_send_error(text.error(), request.url)));
    auto parsed = vl_core::read_ordered_json_input(*text);
    if (!parsed)
        return fail(
            AppError::custom(fmt::format("Ollama 响应解析失败: {}", parsed.error().message)));
    const Json& reply = *parsed;
    // Looks for message.content step by step. Where a step is absent or has another type, control
    // falls through to the empty optional: a 200 reply of {"done": true} passes the test with no
    // sample.
    if (reply.is_object())
        if (auto message = reply.find("message"); message != reply.end() && message->is_object())
            if (auto content = message->find("content");
                content != message->end() && content->is_string())
                return std::optional<std::string>{content->get<std::string>()};
    return std::optional<std::string>{};
}

Result<std::optional<std::string>> provider_reply(const ModelTestConfig& config) {
    Json body;
    body["model"] = config.model_id;
    body["messages"] = ping_messages();
    body["max_tokens"] = 5;
    body["stream"] = false;
    ChatRequest request = build_provider_request(http::shared_http_client(), config.provider,
                                                 config.api_url, config.api_key, body, 5);
    request.total_timeout = kTestTimeout;

    // Passes the body held by the built request, not the local `body` it was made from.
    auto response = chat_completion_json(request, config.provider, request.body);
    if (!response)
        return fail(
            AppError::custom(fmt::format("API 请求失败: {}", error_chain_text(response.error()))));
    if (response->status() < 200 || response->status() > 299)
        return fail(AppError::custom(
            map_http_error(static_cast<unsigned>(response->status()), response->read_text())));
    auto text = response->read_body();
    if (!text)
        return fail(
            AppError::custom(fmt::format("API 请求失败: {}", error_chain_text(text.error()))));
    auto parsed = vl_core::read_ordered_json_input(*text);
    if (!parsed)
        return fail(AppError::custom(fmt::format("响应解析失败: {}", parsed.error().message)));
    return extract_reply_text(config.provider, *parsed);
}

}  // namespace

// "ok" is constant because a result exists only after a successful test; failures travel as the
// error of test_model. A missing sample is written as null, so the key is present either way.
Json serialize_test_result(const AiModelTestResult& result) {
    Json j;
    j["ok"] = true;
    j["latency_ms"] = result.latency_ms;
    j["sample"] = result.sample ? Json(*result.sample) : Json(nullptr);
    return j;
}

Result<AiModelTestResult> test_model(const ModelTestConfig& config) {
    if (vl_core::trim_white_space(config.api_url).empty())
        return fail(AppError::invalid_input("API 地址不能为空"));
    if (vl_core::trim_white_space(config.model_id).empty())
        return fail(AppError::invalid_input("模型标识不能为空"));
    // Starts after the checks, so the latency covers building the request, the exchange and the
    // parsing. The steady clock keeps it right when the system time is changed meanwhile.
    auto started = std::chrono::steady_clock::now();
    // Exactly "ollama": a provider typed otherwise takes the OpenAI-compatible road.
    auto reply = TRY(config.provider == "ollama" ? ollama_reply(config) : provider_reply(config));
    AiModelTestResult result;
    result.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    if (reply) result.sample = vl_core::utf8::first_chars(*reply, kSampleChars);
    return result;
}

}  // namespace velmora::services::ai
