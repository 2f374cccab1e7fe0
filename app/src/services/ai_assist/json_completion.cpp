/*
 * Sends a one-shot chat request and returns the reply text, then offers such a text to a reader in
 * ever looser forms. run_json_completion chains the body builder and the sender, while parsing is
 * a separate step that callers take on the returned string. The sender returns at its first
 * failure, so each stage can rely on the ones before it.
 */
#include "services/ai_assist/json_completion.h"

#include <fmt/format.h>

#include <array>

#include "services/ai/chat_client.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

// Matched by exact, case-sensitive equality: "Qwen" would not match and would lose
// response_format. The size is spelled out, so adding an id means raising the 7 as well.
constexpr std::array<std::string_view, 7> kJsonModeProviders{
    "openai_official", "deepseek", "zhipu", "qwen", "moonshot", "siliconflow", "minimax"};

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::size_t kRawReplyChars = 400;

// The result is a view into `text`, so it lives only as long as the reply. The "```json" fence
// goes before the bare one, otherwise "json" would stay in front of the record. Another tag, as in
// "```JSON", does leave its word behind, and then only the brace cut can still find the record.
std::string_view strip_fences(std::string_view text) {
    text = vl_core::trim_white_space(text);
    while (text.starts_with(kJsonFence)) text.remove_prefix(kJsonFence.size());
    while (text.starts_with(kFence)) text.remove_prefix(kFence.size());
    while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
    return vl_core::trim_white_space(text);
}

}  // namespace

Json json_completion_body(const database::ai::AiModel& model, std::string_view system_prompt,
                          std::string_view user_message, std::optional<std::int64_t> max_tokens) {
    Json body = Json::object();
    body["model"] = model.model_id;
    body["messages"] = Json::array({
        Json{{"role", "system"}, {"content", std::string(system_prompt)}},
        Json{{"role", "user"}, {"content", std::string(user_message)}},
    });
    body["stream"] = false;
    body["response_format"] = Json{{"type", "json_object"}};
    if (max_tokens) body["max_tokens"] = *max_tokens;
    return body;
}

void drop_unsupported_response_format(Json& body, std::string_view provider) {
    for (auto accepted : kJsonModeProviders)
        if (provider == accepted) return;
    // Erasing by key throws on a JSON value that is not an object, hence the check; a missing key
    // is no error.
    if (body.is_object()) body.erase("response_format");
}

Result<std::string> send_json_completion(const database::ai::AiModel& model, Json body) {
    // Must run before the request is built from `body`. The body is a by-value copy, so the
    // caller's JSON keeps its key.
    drop_unsupported_response_format(body, model.provider);
    ChatRequest request = build_chat_http_request(shared_ai_http_client(), model, body);
    auto response = chat_completion_json(request, model.provider, request.body);
    if (!response)
        return std::unexpected(
            AppError::custom(fmt::format("API 请求失败: {}", error_chain_text(response.error()))));
    long status = response->status();
    if (status < 200 || status > 299)
        return std::unexpected(
            AppError::custom(map_http_error(static_cast<unsigned>(status), response->read_text())));
    auto text = response->read_body();
    if (!text)
        return std::unexpected(
            AppError::custom(fmt::format("解析响应失败: {}", error_chain_text(text.error()))));
    auto decoded = vl_core::read_ordered_json_input(*text);
    if (!decoded)
        return std::unexpected(
            AppError::custom(fmt::format("解析响应失败: {}", decoded.error().message)));
    auto reply = extract_reply_text(model.provider, *decoded);
    // A 2xx status with well-formed JSON can still lack a reply text, which counts as a failure
    // too.
    if (!reply) return std::unexpected(AppError::custom("AI 返回格式异常：响应里没有正文"));
    return std::move(*reply);
}

Result<std::string> run_json_completion(const database::ai::AiModel& model,
                                        std::string_view system_prompt,
                                        std::string_view user_message, std::int64_t max_tokens) {
    return send_json_completion(
        model, json_completion_body(model, system_prompt, user_message, max_tokens));
}

Result<void> parse_reply_attempts(std::string_view reply, ReplyAttempts attempts,
                                  const std::function<bool(std::string_view)>& try_read) {
    // Strictest form first, so a reply that is already a clean record is never cut.
    if (try_read(vl_core::trim_white_space(reply))) return {};
    if (try_read(strip_fences(reply))) return {};
    if (attempts == ReplyAttempts::WithBraceCut) {
        // Works on the raw reply, not the unfenced one. For `Sure: {"a":1} ok`, open is 6 and
        // close is 12, so 7 characters are taken: `{"a":1}`. The open < close test rejects a text
        // such as "} {".
        auto open = reply.find('{');
        auto close = reply.rfind('}');
        if (open != std::string_view::npos && close != std::string_view::npos && open < close &&
            try_read(reply.substr(open, close - open + 1)))
            return {};
    }
    return std::unexpected(
        AppError::custom(fmt::format("AI 返回的 JSON 无法解析。原始响应：\n{}",
                                     vl_core::utf8::first_chars(reply, kRawReplyChars))));
}

}  // namespace velmora::services::ai
