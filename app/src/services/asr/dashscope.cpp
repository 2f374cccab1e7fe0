/*
 * Sends recorded audio to DashScope and returns the recognised text, or checks whether the service
 * accepts the configured key. Both requests choose their base address by region and carry the key
 * in the Authorization header, so a stored address is vetted before it replaces a default. A
 * transcription reads its settings first, posts one request, and then rules out failures in a
 * fixed order: transport, HTTP status, JSON form, error members. The connection check needs only
 * the status and reports problems inside its result.
 */
#include "services/asr/dashscope.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "database/app_config.h"
#include "services/ai/chat_client.h"
#include "services/http/client.h"
#include "util/json_mismatch.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::asr {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "velmora_lib::services::asr";

// A recognition answer is a short text; a larger body is no answer of the
// service.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// The steady clock cannot jump when the system time is changed, so the difference is never
// negative.
std::uint64_t elapsed_ms(Clock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

// The key travels in a header, so a stored endpoint must be https, or http
// to a host on this machine or the local network (a test server, a gateway).
bool keeps_key_private(const std::string& url) {
    // libcurl's parser splits the address. Without flags it refuses a text that has no scheme, so
    // a bare host name does not pass.
    CURLU* parsed = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    // The order matters: scheme and host are compared only after both reads have succeeded, so
    // neither pointer is null there.
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              (std::string_view(scheme) == "https" ||
               (std::string_view(scheme) == "http" && http::is_local_host(host)));
    // The caller owns the strings from curl_url_get. After an early failure they are still null,
    // and freeing null does nothing.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return ok;
}

std::string stored_host(std::string_view key, std::optional<std::string> value,
                        std::string_view fallback) {
    if (!value) return std::string(fallback);
    // Slashes at the end go because the request paths are appended with a slash of their own; a
    // value ending in "/v1//" then ends in "/v1".
    std::string_view trimmed = vl_core::trim_white_space(*value);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    // A value of only blanks or slashes counts as not set and gives the default without a warning.
    if (trimmed.empty()) return std::string(fallback);
    std::string host(trimmed);
    if (!keeps_key_private(host)) {
        // The warning names the setting and the default, but not the refused value.
        vl_core::log::warn(kLogTarget, "[asr] 设置 {} 不是 https 地址，改用默认地址 {}", key,
                           fallback);
        return std::string(fallback);
    }
    return host;
}

// ---- the answer, read leniently ------------------------------------------------

struct ErrorObject {
    std::string message;
    std::optional<std::string> code;
};

// Only what transcribe_audio needs from an answer. first_text is none when there are no choices,
// or when the first one has no message or null content.
struct Answer {
    std::optional<std::string> first_text;
    std::optional<ErrorObject> error;
    std::optional<std::string> code;  // top-level, present even when empty
    std::optional<std::string> message;
};

using Read = std::expected<std::optional<std::string>, std::string>;

// A member that must be a string or null; absent and null read as none.
Read optional_string(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // A wrong type is an error for the whole answer, not a missing value.
    if (!it->is_string()) return util::invalid_type(nlohmann::json(*it), "a string");
    return it->get<std::string>();
}

// Absent and null members are accepted, while a present member of the wrong type fails the answer
// with a text that names the expected type.
std::expected<Answer, std::string> read_answer(const Json& body) {
    if (!body.is_object()) return util::invalid_type(nlohmann::json(body), "struct ChatResponse");
    Answer answer;
    if (auto choices = body.find("choices"); choices != body.end() && !choices->is_null()) {
        if (!choices->is_array()) return util::invalid_type(nlohmann::json(*choices), "a sequence");
        // Every choice is checked although only the first one's text is kept, so a malformed
        // second choice also fails an answer whose first choice is good.
        for (std::size_t i = 0; i < choices->size(); ++i) {
            const Json& choice = (*choices)[i];
            if (!choice.is_object())
                return util::invalid_type(nlohmann::json(choice), "struct Choice");
            std::optional<std::string> content;
            if (auto m = choice.find("message"); m != choice.end() && !m->is_null()) {
                if (!m->is_object())
                    return util::invalid_type(nlohmann::json(*m), "struct Message");
                content = TRY(optional_string(*m, "content"));
            }
            if (i == 0) answer.first_text = std::move(content);
        }
    }
    if (auto e = body.find("error"); e != body.end() && !e->is_null()) {
        if (!e->is_object()) return util::invalid_type(nlohmann::json(*e), "struct ApiError");
        ErrorObject error;
        // An error object without a message still counts as an error, with an empty text. Its type
        // member is checked for its form and then dropped.
        error.message = TRY(optional_string(*e, "message")).value_or("");
        error.code = TRY(optional_string(*e, "code"));
        (void)TRY(optional_string(*e, "type"));
        answer.error = std::move(error);
    }
    answer.code = TRY(optional_string(body, "code"));
    answer.message = TRY(optional_string(body, "message"));
    return answer;
}

// Stops the transfer as soon as the status is known: the check never reads
// the model list itself.
class StatusOnly : public http::BodyReceiver {
  public:
    bool on_answer(long status, std::optional<std::uint64_t>) override {
        status_ = status;
        return false;
    }
    bool on_chunk(std::string_view) override { return false; }
    bool on_wait() override { return true; }
    long status() const { return status_; }

  private:
    // Stays 0 until an answer begins; test_connection takes 0 to mean that no answer came.
    long status_ = 0;
};

}  // namespace

// Only an unset or unusable address falls back to its default; a failed read of the settings is
// passed on as an error.
Result<DashScopeHosts> load_dashscope_hosts(database::DbHandle& db) {
    DashScopeHosts hosts;
    auto mainland = TRY(database::app_config::get_value(db, kMainlandBaseUrlKey));
    auto international = TRY(database::app_config::get_value(db, kInternationalBaseUrlKey));
    hosts.mainland = stored_host(kMainlandBaseUrlKey, std::move(mainland), kMainlandBaseUrl);
    hosts.international =
        stored_host(kInternationalBaseUrlKey, std::move(international), kInternationalBaseUrl);
    return hosts;
}

// Only "singapore" and "intl" lead to the international host. Any other text, an empty or unknown
// region included, leads to the mainland one.
std::string dashscope_base_url(std::string_view region, const DashScopeHosts& hosts) {
    return region == "singapore" || region == "intl" ? hosts.international : hosts.mainland;
}

Json to_json(const AsrTestResult& result) {
    Json j;
    j["ok"] = result.ok;
    j["latencyMs"] = result.latency_ms;
    // The member is present in every result, null when there is nothing to say.
    j["message"] = result.message ? Json(*result.message) : Json(nullptr);
    return j;
}

Json to_json(const TranscribeResult& result) {
    Json j;
    j["text"] = result.text;
    j["latencyMs"] = result.latency_ms;
    j["model"] = result.model;
    return j;
}

AsrTestResult test_connection(const AsrConfig& config, const DashScopeHosts& hosts) {
    const auto started = Clock::now();
    AsrTestResult result;
    // Without a key no request is sent, and the latency stays at its initial value.
    if (vl_core::trim_white_space(config.api_key).empty()) {
        result.message = "API Key 不能为空";
        return result;
    }
    http::HttpRequest request;
    request.url = dashscope_base_url(config.region, hosts) + "/compatible-mode/v1/models";
    request.headers.push_back({"Authorization", "Bearer " + config.api_key});
    StatusOnly receiver;
    auto outcome = ai::shared_ai_http_client().stream(std::move(request), receiver,
                                                      std::chrono::milliseconds(100));
    // Taken before the status is judged, so a failed attempt reports its duration too.
    result.latency_ms = elapsed_ms(started);
    // The verdict rests on the status, not on outcome, which serves only to explain a missing
    // answer.
    long status = receiver.status();
    if (status == 0) {
        // No answer at all (stopping at the status never fails the transfer).
        std::string text =
            outcome ? std::string("no response") : ai::error_chain_text(outcome.error());
        result.message = fmt::format("无法连接 DashScope: {}", text);
    } else if (status == 401 || status == 403) {
        result.message = "鉴权失败：API Key 无效或权限不足";
    } else if (status >= 500 && status <= 599) {
        result.message = fmt::format("DashScope 服务异常: HTTP {}", http::status_display(status));
    } else {
        // Any other status counts as success, 404 and 429 included: the service was reached and
        // did not refuse the key.
        result.ok = true;
    }
    return result;
}

Json transcription_body(std::string_view model, const TranscribeRequest& request) {
    Json audio;
    // The audio travels inside the JSON as a data URL: mime "audio/wav" and base64 "AAAA" give
    // "data:audio/wav;base64,AAAA". Neither part is checked here.
    audio["data"] = fmt::format("data:{};base64,{}", request.mime, request.audio_base64);
    Json part;
    part["type"] = "input_audio";
    part["input_audio"] = std::move(audio);
    Json message;
    message["role"] = "user";
    // The array is spelled out because plain braces around a single JSON value can be taken as a
    // copy of that value instead of a list holding it.
    message["content"] = Json::array({std::move(part)});
    Json options;
    options["enable_itn"] = false;
    // None, "" and "auto" all leave the member out, so no language is prescribed to the service.
    if (request.language && !request.language->empty() && *request.language != "auto")
        options["language"] = *request.language;
    Json body;
    body["model"] = model;
    body["messages"] = Json::array({std::move(message)});
    // Without streaming the answer is one JSON document, which transcribe_audio parses as a whole.
    body["stream"] = false;
    body["asr_options"] = std::move(options);
    return body;
}

Result<TranscribeResult> transcribe_audio(database::DbHandle& db,
                                          const TranscribeRequest& request) {
    const AsrConfig config = TRY(load_asr_config(db));
    // Both refusals come before the hosts are read and before any network traffic.
    if (!config.enabled) return fail(AppError::invalid_input("语音识别未启用"));
    if (vl_core::trim_white_space(config.api_key).empty())
        return fail(AppError::invalid_input("尚未配置 API Key"));
    const DashScopeHosts hosts = TRY(load_dashscope_hosts(db));
    // Started after the settings are read, so the latency covers building the request, the
    // exchange and the parsing of the answer.
    const auto started = Clock::now();

    http::HttpRequest post;
    post.method = "POST";
    post.url = dashscope_base_url(config.region, hosts) + "/compatible-mode/v1/chat/completions";
    post.headers.push_back({"Authorization", "Bearer " + config.api_key});
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = transcription_body(config.model, request).dump();
    post.max_body_bytes = kMaxAnswerBytes;
    auto sent = ai::shared_ai_http_client().block(std::move(post));

    auto is_success = [](long status) { return status >= 200 && status <= 299; };
    // The status in the error tells how far the exchange got. 0 means that no answer came; a
    // status outside 200 to 299 is reported as a refusal without its body; a success status means
    // that the body could not be received, which is reported as an unreadable answer.
    if (!sent) {
        const http::HttpError& error = sent.error();
        // An error answer too large to keep is still an error answer.
        if (error.status != 0 && !is_success(error.status))
            return fail(AppError::custom(
                fmt::format("提交识别请求失败 ({}): ", http::status_display(error.status))));
        if (error.status != 0)
            return fail(
                AppError::custom(fmt::format("解析识别响应失败: {}", ai::error_chain_text(error))));
        return fail(
            AppError::custom(fmt::format("提交识别请求失败: {}", ai::error_chain_text(error))));
    }
    // The body is quoted in the message because it usually holds the service's reason; invalid
    // bytes are replaced so that the text stays valid UTF-8.
    if (!is_success(sent->status))
        return fail(AppError::custom(fmt::format("提交识别请求失败 ({}): {}",
                                                 http::status_display(sent->status),
                                                 vl_core::utf8_lossy(sent->body))));
    auto parsed = vl_core::read_ordered_json_input(sent->body);
    if (!parsed)
        return fail(AppError::custom(fmt::format("解析识别响应失败: {}", parsed.error().message)));
    auto answer = read_answer(*parsed);
    if (!answer) return fail(AppError::custom(fmt::format("解析识别响应失败: {}", answer.error())));
    // A success status does not rule out an error object in the body, so this is checked before
    // the text is used. An empty code is left out together with its brackets.
    if (answer->error) {
        const auto& code = answer->error->code;
        std::string prefix = code && !code->empty() ? fmt::format("DashScope 报错 [{}]", *code)
                                                    : std::string("DashScope 报错");
        return fail(AppError::custom(fmt::format("{}: {}", prefix, answer->error->message)));
    }
    // Here the presence of the member decides, so even an empty code is an error. Code "Busy" with
    // message "later" gives "DashScope 报错 [Busy]: later".
    if (answer->code)
        return fail(AppError::custom(fmt::format("DashScope 报错 [{}]: {}", *answer->code,
                                                 answer->message.value_or("未提供错误信息"))));
    TranscribeResult result;
    // An answer without text is a success with an empty result, not an error.
    result.text = answer->first_text.value_or("");
    result.latency_ms = elapsed_ms(started);
    // This is the configured model, not a name taken from the answer.
    result.model = config.model;
    return result;
}

}  // namespace velmora::services::asr
