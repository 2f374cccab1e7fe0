// The one-shot JSON exchange of the assistant commands: a non-streamed chat
// request that asks for JSON mode where the provider accepts it, the mapping
// of its failures to the user's messages, and the lenient reading of the
// model's reply into a strict record.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/ai_models.h"
#include "error.h"
#include "util/strict_json.h"

namespace velmora::services::ai {

using Json = nlohmann::ordered_json;

// The chat body of a one-shot request: model, messages (system, user),
// stream false, response_format json_object, then max_tokens when given.
Json json_completion_body(const database::ai::AiModel& model, std::string_view system_prompt,
                          std::string_view user_message, std::optional<std::int64_t> max_tokens);

// Removes "response_format" from an object body unless the provider id is,
// exactly, one of the seven that accept JSON mode.
void drop_unsupported_response_format(Json& body, std::string_view provider);

// Sends a prepared one-shot body (after dropping the JSON mode the provider
// does not take) and returns the reply text. Failures are Custom errors:
// "API 请求失败: {}", the HTTP error text, "解析响应失败: {}", or
// "AI 返回格式异常：响应里没有正文".
Result<std::string> send_json_completion(const database::ai::AiModel& model, Json body);

// json_completion_body with the output budget, then send_json_completion.
Result<std::string> run_json_completion(const database::ai::AiModel& model,
                                        std::string_view system_prompt,
                                        std::string_view user_message, std::int64_t max_tokens);

// Reads one record from a whole JSON text (the reader must take exactly one
// value; finish() is checked by the caller of the reader).
template <class T>
using ReplyReader = util::strict_json::Result<T> (*)(util::strict_json::Reader&);

enum class ReplyAttempts {
    WithBraceCut,  // trimmed, fences removed, first "{" to last "}"
    NoBraceCut,    // trimmed, fences removed
};

// The attempts of the lenient parse over `try_read`, which reads one
// candidate text and says whether it held the record. Fails with
// "AI 返回的 JSON 无法解析。原始响应：\n{}" (the first 400 characters).
Result<void> parse_reply_attempts(std::string_view reply, ReplyAttempts attempts,
                                  const std::function<bool(std::string_view)>& try_read);

// The whole text read as one record by `read`, nothing but white space after it.
template <class T>
std::optional<T> read_whole_record(std::string_view text, ReplyReader<T> read) {
    util::strict_json::Reader reader(text);
    auto value = read(reader);
    if (!value || !reader.finish()) return std::nullopt;
    return std::move(*value);
}

template <class T>
Result<T> parse_json_reply(std::string_view reply, ReplyReader<T> read,
                           ReplyAttempts attempts = ReplyAttempts::WithBraceCut) {
    std::optional<T> found;
    auto tried = parse_reply_attempts(reply, attempts, [&](std::string_view candidate) {
        found = read_whole_record(candidate, read);
        return found.has_value();
    });
    if (!tried) return std::unexpected(tried.error());
    return std::move(*found);
}

}  // namespace velmora::services::ai
