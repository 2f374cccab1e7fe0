/*
 * Describes the selected text in a two-message chat, sends it to the default model without
 * streaming and cleans the reply into a short suggestion. The model's provider picks the path:
 * Ollama gets its own /api/chat body, others go through the shared request builder. Both paths use
 * the same token, sampling and time limits and wrap their failures in custom errors. A reply that
 * parses but holds no usable text travels on as an empty string, and suggest_prompt turns that
 * into an error after cleaning.
 */
#include "services/ai_assist/suggest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "database/ai_models.h"
#include "services/ai/chat_client.h"
#include "services/ai_assist/prompts.h"
#include "services/http/client.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai_assist {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kFile = "suggest_prompt";
constexpr std::size_t kContextChars = 300;
constexpr std::size_t kSuggestionChars = 60;
constexpr std::size_t kOllamaDetailChars = 200;
constexpr std::chrono::milliseconds kTimeLimit{10'000};
constexpr int kMaxTokens = 64;
constexpr double kTemperature = 0.85;
constexpr double kTopP = 0.95;

// One code point from U+4E00 to U+9FFF is enough, so mixed text such as "Hi 你" is true. Chinese
// punctuation alone lies outside the range and is false.
bool has_cjk_ideograph(std::string_view text) {
    auto decoded = vl_core::utf8::decode(text);
    return std::any_of(decoded.begin(), decoded.end(),
                       [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
}

// The upper bounds are exclusive: 29 is tiny, 30 short, 120 medium, 400 long. The caller passes
// characters of the text without tags, not bytes.
std::string_view length_class(std::size_t n) {
    if (n < 30) return prompt(kFile, "length_tiny");
    if (n < 120) return prompt(kFile, "length_short");
    if (n < 400) return prompt(kFile, "length_medium");
    return prompt(kFile, "length_long");
}

// One hit anywhere decides. The space after a keyword is part of the sign, so "default" does not
// match "def ".
bool has_code_traces(std::string_view text) {
    for (std::string_view sign : {"```", "    ", "function ", "def ", "=> ", "const ", "import "})
        if (text.find(sign) != std::string_view::npos) return true;
    return false;
}

Json messages_for(const SuggestRequest& request) {
    Json system;
    system["role"] = "system";
    system["content"] = prompt(kFile, "system");
    Json user;
    user["role"] = "user";
    user["content"] = suggestion_user_message(request);
    return Json::array({std::move(system), std::move(user)});
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

Result<std::string> ollama_reply(const database::ai::AiModel& model, const Json& messages,
                                 std::uint32_t seed) {
    Json body;
    body["model"] = model.model_id;
    body["messages"] = messages;
    body["stream"] = false;
    // Ollama reads the sampling values from "options" and calls the output limit num_predict,
    // where the other path has max_tokens at the top level.
    body["options"] = Json{{"num_predict", kMaxTokens},
                           {"temperature", kTemperature},
                           {"top_p", kTopP},
                           {"seed", seed}};
    ai::ChatRequest request;
    request.client = ai::shared_ai_http_client().settings();
    request.url = ai::normalize_base_url(model.api_url) + "/api/chat";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    request.total_timeout = kTimeLimit;

    auto response = ai::chat_completion_json(request, model.provider, body);
    if (!response)
        return fail(
            AppError::custom(ai::describe_ollama_send_error(response.error(), request.url)));
    if (!is_success(response->status()))
        return fail(AppError::custom(
            fmt::format("Ollama 返回错误 {}：{}", http::status_display(response->status()),
                        vl_core::utf8::first_chars(response->read_text(), kOllamaDetailChars))));
    auto text = response->read_body();
    if (!text)
        return fail(AppError::custom(ai::describe_ollama_send_error(text.error(), request.url)));
    auto parsed = vl_core::read_ordered_json_input(*text);
    if (!parsed)
        return fail(
            AppError::custom(fmt::format("Ollama 响应解析失败: {}", parsed.error().message)));
    const Json& reply = *parsed;
    // Each level is checked for its type first, because get<std::string>() throws on any other
    // type. A reply of another shape is not an error here but gives the empty string below.
    if (reply.is_object())
        if (auto m = reply.find("message"); m != reply.end() && m->is_object())
            if (auto c = m->find("content"); c != m->end() && c->is_string())
                return c->get<std::string>();
    return std::string();
}

Result<std::string> provider_reply(const database::ai::AiModel& model, const Json& messages,
                                   std::uint32_t seed) {
    Json body;
    body["model"] = model.model_id;
    body["messages"] = messages;
    body["max_tokens"] = kMaxTokens;
    body["temperature"] = kTemperature;
    body["top_p"] = kTopP;
    body["seed"] = seed;
    body["stream"] = false;
    // The builder returns a complete request, so the time limit is set after it, and the call
    // below passes on request.body rather than the local body.
    ai::ChatRequest request = ai::build_chat_http_request(http::shared_http_client(), model, body);
    request.total_timeout = kTimeLimit;

    auto response = ai::chat_completion_json(request, model.provider, request.body);
    if (!response)
        return fail(AppError::custom(
            fmt::format("API 请求失败: {}", ai::error_chain_text(response.error()))));
    if (!is_success(response->status()))
        return fail(AppError::custom(
            ai::map_http_error(static_cast<unsigned>(response->status()), response->read_text())));
    auto text = response->read_body();
    if (!text)
        return fail(
            AppError::custom(fmt::format("API 请求失败: {}", ai::error_chain_text(text.error()))));
    auto parsed = vl_core::read_ordered_json_input(*text);
    if (!parsed)
        return fail(AppError::custom(fmt::format("响应解析失败: {}", parsed.error().message)));
    // A reply without text becomes "", the same signal that ollama_reply gives.
    return ai::extract_reply_text(model.provider, *parsed).value_or("");
}

}  // namespace

std::string suggestion_user_message(const SuggestRequest& request) {
    const std::string text = vl_core::strip_tags(request.selected_text);
    // Tags are stripped before the cut, so markup does not use up the 300 characters.
    const std::string context = vl_core::utf8::first_chars(
        vl_core::strip_tags(request.context.value_or("")), kContextChars);
    const std::size_t count = vl_core::utf8::char_count(text);
    const std::string count_text = std::to_string(count);
    // Without context the slot is still filled, with an empty string, because fill_prompt insists
    // on a value for every placeholder.
    const std::string context_part =
        context.empty() ? std::string() : render_prompt(kFile, "context", {context});
    // The values must follow the order of the placeholders in the "user" text. A wrong count
    // throws in fill_prompt, but two swapped values would pass unnoticed.
    return render_prompt(
        kFile, "user",
        {prompt(kFile, has_cjk_ideograph(text) ? "language_chinese" : "language_foreign"),
         length_class(count), count_text,
         prompt(kFile, has_code_traces(text) ? "code_yes" : "code_no"), text, context_part});
}

std::string clean_suggestion(std::string_view reply) {
    // Working on code points lets a mark such as U+3002 be compared as one unit and keeps the
    // final cut from splitting a UTF-8 sequence.
    std::u32string text = vl_core::utf8::decode(vl_core::trim_white_space(reply));
    auto is_quote = [](char32_t c) {
        return c == U'"' || c == U'\'' || c == U'\u201C' || c == U'\u201D' || c == U'\u300C' ||
               c == U'\u300D';
    };
    auto is_end_mark = [](char32_t c) {
        return c == U'.' || c == U':' || c == U'\u3002' || c == U'\uFF1A';
    };
    // Quotes go before end marks, because a full stop inside the quotes is last only once the
    // closing quote is gone: "Make it shorter." in double quotes becomes Make it shorter. The
    // begin < end guards let a reply made only of quotes end up empty.
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_quote(text[begin])) ++begin;
    while (end > begin && is_quote(text[end - 1])) --end;
    while (end > begin && is_end_mark(text[end - 1])) --end;
    // The cut comes last, so marks that were removed do not count towards the 60. Taking the
    // minimum keeps end inside a shorter text.
    end = std::min(end, begin + kSuggestionChars);
    return vl_core::utf8::encode(std::u32string_view(text).substr(begin, end - begin));
}

Result<std::string> suggest_prompt(database::DbHandle& db, const SuggestRequest& request,
                                   std::uint32_t seed) {
    const auto model = TRY(database::ai::get_default_ai_model(db));
    const Json messages = messages_for(request);
    // The provider is matched exactly, in lower case. Either branch's failure leaves through TRY
    // with its message unchanged.
    std::string reply = TRY(model.provider == "ollama" ? ollama_reply(model, messages, seed)
                                                       : provider_reply(model, messages, seed));
    std::string cleaned = clean_suggestion(reply);
    // Tested after cleaning, so a reply made only of quotes, dots or white space fails as well.
    if (cleaned.empty()) return fail(AppError::custom("AI 未返回有效建议"));
    return cleaned;
}

}  // namespace velmora::services::ai_assist
