// The chat client of services/ai/chat_client.h: protocol switch, limits,
// request records, the send with one resend, reply reading and error texts.
#include "services/ai/chat_client.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>

#include "provdeck/client.h"
#include "provdeck/presets.h"
#include "services/ai/transfer.h"
#include "services/anthropic.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::ai";
constexpr std::int64_t kDefaultOutputLimit = 8192;
// The order matters: build_provider_request pairs kSamplingNames[i] with values[i] of a
// FixedSampling row, so a name moved or added here needs the same change in every row.
constexpr std::array<const char*, 4> kSamplingNames = {"temperature", "top_p", "presence_penalty",
                                                       "frequency_penalty"};

// A row applies to a model id that begins with prefix once the id has lost everything up to its
// last slash and been lowercased, so a prefix has to be written in lower case to match.
struct FixedSampling {
    std::string_view prefix;
    double values[4];
};
// The first row whose prefix fits is used and the rest are not tried, so a longer prefix would
// have to stand before a shorter one it begins with.
constexpr FixedSampling kFixedSampling[] = {
    {"kimi-k3", {1.0, 0.95, 0.0, 0.0}},
    {"kimi-k2.5", {1.0, 0.95, 0.0, 0.0}},
    {"kimi-k2.6", {1.0, 0.95, 0.0, 0.0}},
};

// The Anthropic API's public base: the official preset's address.
std::string anthropic_public_base() {
    // A missing preset, or one without an address, gives an empty string rather than an error, and
    // the caller builds its URL from that.
    const auto* preset = provdeck::presets::find_preset("anthropic_official");
    return preset && preset->base_url ? std::string(*preset->base_url) : std::string();
}

std::string trimmed(std::string_view text) {
    return std::string(vl_core::trim_white_space(text));
}

// Numbers outside 1 to 4294967295 count as not given: 0, -5 and 4294967296 all become none, so the
// cast below cannot wrap to a small limit.
std::optional<std::uint32_t> in_u32_range(std::optional<std::int64_t> value) {
    if (!value || *value < 1 || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// A parameter that is present but null counts as absent. chat_completion_json asks this first,
// because without a real sampling value a resend would have nothing to take out.
bool has_sampling_value(const Json& body) {
    if (!body.is_object()) return false;
    for (const char* name : kSamplingNames)
        if (auto it = body.find(name); it != body.end() && !it->is_null()) return true;
    return false;
}

// The label error_chain_text prints after "io kind=". Codes not listed become "Other", and the
// number printed beside the label still tells them apart.
std::string errno_kind(int code) {
    switch (code) {
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ETIMEDOUT:
            return "TimedOut";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case EPIPE:
            return "BrokenPipe";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        default:
            return "Other";
    }
}

}  // namespace

// ---- protocol and limits -------------------------------------------------------------

bool provider_uses_openai_protocol(std::string_view provider) {
    return provdeck::presets::uses_openai_protocol(provider);
}

bool provider_uses_anthropic_protocol(std::string_view provider) {
    return !provider_uses_openai_protocol(provider);
}

std::string_view limit_source_name(LimitSource source) {
    switch (source) {
        case LimitSource::User:
            return "user";
        case LimitSource::Endpoint:
            return "endpoint";
        case LimitSource::Preset:
            return "preset";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so a
    // compiler with switch warnings on can point out an enumerator added later.
    return "preset";
}

// All five keys are written whatever is known, with null for an absent value, so a reader can rely
// on a fixed shape and order.
Json TokenLimits::to_json() const {
    auto opt_source = [](const std::optional<LimitSource>& s) {
        return s ? Json(limit_source_name(*s)) : Json(nullptr);
    };
    Json out = Json::object();
    out["contextWindow"] = context_window ? Json(*context_window) : Json(nullptr);
    out["maxOutput"] = max_output ? Json(*max_output) : Json(nullptr);
    out["source"] = limit_source_name(source);
    out["contextWindowSource"] = opt_source(context_window_source);
    out["maxOutputSource"] = opt_source(max_output_source);
    return out;
}

namespace {

// The limits the provider's preset lists for a model id (the first entry
// with that id); none when it lists neither value.
std::optional<TokenLimits> preset_limits(std::string_view provider, std::string_view model_id) {
    const auto* preset = provdeck::presets::find_preset(provider);
    if (!preset) return std::nullopt;
    for (const auto& option : preset->models) {
        if (option.value != model_id) continue;
        // The search ends at the first entry with this id even when it lists no limits; a later
        // entry with the same id is not consulted.
        if (!option.context_window && !option.max_output) return std::nullopt;
        TokenLimits limits;
        limits.context_window = option.context_window;
        limits.max_output = option.max_output;
        limits.source = LimitSource::Preset;
        if (option.context_window) limits.context_window_source = LimitSource::Preset;
        if (option.max_output) limits.max_output_source = LimitSource::Preset;
        return limits;
    }
    return std::nullopt;
}

}  // namespace

// Works value by value. A "user" row with max_context 32000 and max_output 0, over a preset of
// 128000 and 8192, gives a context of 32000 from User and an output of 8192 from Preset, while
// source stays User.
std::optional<TokenLimits> resolve_model_limits(const database::ai::AiModel& model) {
    std::optional<TokenLimits> own;
    const auto& src = model.limits_source;
    // With any other limits_source, or none, the row's own numbers are ignored and the preset
    // alone decides.
    if (src && (*src == "user" || *src == "endpoint")) {
        LimitSource s = *src == "user" ? LimitSource::User : LimitSource::Endpoint;
        auto context = in_u32_range(model.max_context);
        auto output = in_u32_range(model.max_output);
        // When both numbers are out of range, own stays empty and the preset is returned whole,
        // with Preset as its source too.
        if (context || output) {
            own = TokenLimits{context, output, s, context ? std::optional(s) : std::nullopt,
                              output ? std::optional(s) : std::nullopt};
        }
    }
    auto preset = preset_limits(model.provider, vl_core::trim_white_space(model.model_id));
    if (!own) return preset;
    if (!preset) return own;
    // source keeps naming the row even when one value is filled in from the preset; only the
    // per-value source fields tell where each number came from.
    TokenLimits merged = *own;
    if (!merged.context_window && preset->context_window) {
        merged.context_window = preset->context_window;
        merged.context_window_source = LimitSource::Preset;
    }
    if (!merged.max_output && preset->max_output) {
        merged.max_output = preset->max_output;
        merged.max_output_source = LimitSource::Preset;
    }
    return merged;
}

// Zero and negative values are handed back unchanged, so a caller that needs a usable limit must
// test for a positive one, as build_chat_http_request does.
std::optional<std::int64_t> configured_output_limit(const database::ai::AiModel& model) {
    if (!model.max_tokens) return std::nullopt;
    std::int64_t v = *model.max_tokens;
    if (v > 0)
        if (auto limits = resolve_model_limits(model); limits && limits->max_output)
            v = std::min<std::int64_t>(v, *limits->max_output);
    return v;
}

// ---- requests ------------------------------------------------------------------------

namespace {

// Plain millisecond counts, so that any thread may read them without a lock. Relaxed order is
// enough because no other data is published through them; the two values are still read and
// replaced one at a time, not as a pair.
std::atomic<std::int64_t> g_total_limit_ms{AiTimeLimits{}.total.count()};
std::atomic<std::int64_t> g_read_idle_limit_ms{AiTimeLimits{}.read_idle.count()};

}  // namespace

AiTimeLimits ai_time_limits() {
    return {std::chrono::milliseconds(g_total_limit_ms.load(std::memory_order_relaxed)),
            std::chrono::milliseconds(g_read_idle_limit_ms.load(std::memory_order_relaxed))};
}

void set_ai_time_limits(const AiTimeLimits& limits) {
    g_total_limit_ms.store(limits.total.count(), std::memory_order_relaxed);
    g_read_idle_limit_ms.store(limits.read_idle.count(), std::memory_order_relaxed);
}

const http::HttpClient& shared_ai_http_client() {
    // A function-local static is built once even when several threads arrive together, and the
    // proxy rule is applied at that moment. The total time-out comes from the default
    // AiTimeLimits, so set_ai_time_limits does not alter this client's settings.
    static const http::HttpClient client = [] {
        http::ClientSettings settings = http::install_proxy_rule({});
        settings.total_timeout = AiTimeLimits{}.total;
        return http::HttpClient(settings);
    }();
    return client;
}

// Asking for the client is enough to build it, which moves that work ahead of the first request.
void init_shared_http_client() {
    (void)shared_ai_http_client();
}

ChatRequest build_chat_http_request(const http::HttpClient& client,
                                    const database::ai::AiModel& model, const Json& body) {
    // Three cases: a positive max_tokens wins, capped by the known limit, and may exceed 8192;
    // otherwise the known limit counts, but at most 8192; otherwise 8192. With a known limit of
    // 16384, max_tokens 20000 gives 16384 and no max_tokens gives 8192; a known limit of 4096
    // without max_tokens gives 4096.
    std::int64_t limit = kDefaultOutputLimit;
    if (auto v = configured_output_limit(model); v && *v > 0) {
        limit = *v;
    } else if (auto limits = resolve_model_limits(model); limits && limits->max_output) {
        limit = std::min<std::int64_t>(*limits->max_output, kDefaultOutputLimit);
    }
    return build_provider_request(client, model.provider, model.api_url, model.api_key, body,
                                  limit);
}

ChatRequest build_provider_request(const http::HttpClient& client, std::string_view provider,
                                   std::string_view api_url,
                                   const std::optional<std::string>& api_key, const Json& body,
                                   std::int64_t output_limit) {
    ChatRequest request;
    request.client = client.settings();
    // A key of nothing but white space is treated like no key: the request goes out without an
    // authentication header instead of with an empty one.
    std::string key = api_key ? trimmed(*api_key) : std::string();
    if (!provider_uses_openai_protocol(provider)) {
        std::string base = trimmed(api_url);
        // Only this branch has a fallback address; for the OpenAI protocol api_url is passed on as
        // it was given.
        if (base.empty()) base = anthropic_public_base();
        request.url = provdeck::client::endpoint_url(base, "messages");
        request.headers.push_back({"anthropic-version", "2023-06-01"});
        request.headers.push_back({"Content-Type", "application/json"});
        if (!key.empty()) request.headers.push_back({"x-api-key", key});
        // The caller's body is in the OpenAI form, so it has to be converted here. This is also
        // the only place where output_limit has an effect.
        request.body = anthropic::build_anthropic_body(body, output_limit);
        return request;
    }
    request.url = provdeck::client::endpoint_url(api_url, "chat/completions");
    request.headers.push_back({"Content-Type", "application/json"});
    // A copy, so the sampling values forced below change what is sent but not the caller's body.
    request.body = body;
    if (body.is_object()) {
        auto model = body.find("model");
        if (model != body.end() && model->is_string()) {
            std::string id = trimmed(model->get_ref<const std::string&>());
            // Drops a path in front of the model name before the prefix test: "Team/ABC-1" is
            // compared as "abc-1". The body's own model value is left as it is.
            if (auto slash = id.rfind('/'); slash != std::string::npos) id = id.substr(slash + 1);
            id = vl_core::to_lower(id);
            for (const auto& row : kFixedSampling) {
                if (!id.starts_with(row.prefix)) continue;
                for (std::size_t i = 0; i < kSamplingNames.size(); ++i) {
                    auto it = request.body.find(kSamplingNames[i]);
                    // Only parameters the caller really set are replaced; an absent or null one is
                    // not added. With a fixed 1.0, a temperature of 0.7 becomes 1.0, while a
                    // missing temperature stays missing.
                    if (it == request.body.end() || it->is_null()) continue;
                    // A number that already equals the fixed value keeps its form, so an integer 1
                    // is not rewritten as 1.0.
                    if (it->is_number() && it->get<double>() == row.values[i]) continue;
                    *it = row.values[i];
                }
                break;
            }
        }
    }
    if (!key.empty()) request.headers.push_back({"Authorization", "Bearer " + key});
    return request;
}

std::string normalize_base_url(std::string_view api_url) {
    // The order of the steps matters: "host/v1/#" loses "#", then "/", then "/v1" and becomes
    // "host". Each step looks only at the end of what is left, so text ending in "#/" loses the
    // slash but keeps the "#".
    std::string_view text = vl_core::trim_white_space(api_url);
    while (text.ends_with('#')) text.remove_suffix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (text.ends_with("/v1")) text.remove_suffix(3);
    return std::string(text);
}

// ---- sending -------------------------------------------------------------------------

ChatResult chat_completion_json(const ChatRequest& request, std::string_view provider,
                                const Json& body, const CancelSignal* cancel) {
    // The resend is possible only for the OpenAI protocol and a body with at least one non-null
    // sampling value. In all other cases the first result goes back unread, streams included.
    bool keep_copy = provider_uses_openai_protocol(provider) && has_sampling_value(body);
    auto first = open_chat_transfer(request, cancel);
    if (!first || !keep_copy) return first;
    long status = first->status();
    if (status != 400 && status != 422) return first;

    // Reading uses up the answer's body. Each path that still returns this first answer must
    // therefore rebuild a ChatResponse around the text, or the caller would find no error details.
    std::string text = first->read_text();
    std::string lower = vl_core::to_lower(text);
    bool names_sampling = false;
    for (const char* name : kSamplingNames)
        names_sampling = names_sampling || lower.find(name) != std::string::npos;
    // A context overflow is ruled out even if its text names a sampling parameter, since dropping
    // sampling values does not make the conversation shorter.
    if (provdeck::client::is_context_length_error(static_cast<unsigned>(status), text) ||
        !names_sampling)
        return ChatResponse(status, first->headers(), first->url(), std::move(text));

    std::string model;
    if (body.is_object())
        if (auto it = body.find("model"); it != body.end() && it->is_string()) model = *it;
    vl_core::log::warn(kLogTarget, "模型 {} 不接受请求里的采样参数，去掉后重发一次：{}", model,
                       vl_core::utf8::first_chars(text, 200));
    ChatRequest again = request;
    // All four go, even if the service named only one: a 400 that mentions top_p also removes
    // temperature. This spares a further round for each parameter refused in turn.
    if (again.body.is_object())
        for (const char* name : kSamplingNames) again.body.erase(name);
    // The second answer is returned whatever its status is, so a call sends at most twice.
    return open_chat_transfer(again, cancel);
}

// Each level is checked for its type before it is used, so an answer of an unexpected shape gives
// none instead of an exception. A null content in an OpenAI answer also gives none.
std::optional<std::string> extract_reply_text(std::string_view provider, const Json& response) {
    if (provider_uses_openai_protocol(provider)) {
        if (!response.is_object()) return std::nullopt;
        auto choices = response.find("choices");
        if (choices == response.end() || !choices->is_array() || choices->empty())
            return std::nullopt;
        const Json& first = (*choices)[0];
        if (!first.is_object()) return std::nullopt;
        auto message = first.find("message");
        if (message == first.end() || !message->is_object()) return std::nullopt;
        auto content = message->find("content");
        if (content == message->end() || !content->is_string()) return std::nullopt;
        return content->get<std::string>();
    }
    if (!response.is_object()) return std::nullopt;
    auto content = response.find("content");
    if (content == response.end() || !content->is_array()) return std::nullopt;
    // Text blocks are joined without a separator, and blocks of other types are skipped: "Hel", a
    // non-text block and "lo" give "Hello". An array without text blocks gives an empty string,
    // which differs from none.
    std::string out;
    for (const auto& block : *content) {
        if (!block.is_object() || block.value("type", Json()) != "text") continue;
        if (auto t = block.find("text"); t != block.end() && t->is_string())
            out += t->get_ref<const std::string&>();
    }
    return out;
}

// ---- error texts ---------------------------------------------------------------------

std::string map_http_error(unsigned status, std::string_view body) {
    std::optional<std::string> message;
    // The service's own error.message is preferred and shown in full. A body that is not JSON or
    // has no such string is shown raw, cut to 200 characters so that a long error page does not
    // flood the message.
    if (auto parsed = vl_core::read_json_input(body); parsed && parsed->is_object()) {
        if (auto error = parsed->find("error"); error != parsed->end() && error->is_object())
            if (auto m = error->find("message"); m != error->end() && m->is_string())
                message = m->get<std::string>();
    }
    std::string detail = message ? *message : vl_core::utf8::first_chars(body, 200);

    std::string code = std::to_string(status);
    // Asked before the switch, because the status alone does not tell an overflow: a 400, for
    // instance, has no title below and would end in the general text.
    if (provdeck::client::is_context_length_error(status, body))
        return "对话超出模型的上下文窗口 (" + code +
               ")\n对话历史、检索到的笔记与挂载笔记加起来超出了模型能接收的长度。\n\n详情: " +
               detail;
    const char* title = nullptr;
    std::string hint;
    switch (status) {
        case 401:
            title = "API Key 无效或已过期";
            hint =
                "请到设置页重新检查 API Key；注意不同厂商 Key 不通用（OpenAI/DeepSeek/智谱 "
                "各有各的）。";
            break;
        case 402:
            title = "账户余额不足";
            hint =
                "请到对应厂商控制台充值：\n"
                "· DeepSeek: https://platform.deepseek.com/top_up\n"
                "· OpenAI:   https://platform.openai.com/account/billing\n"
                "· 智谱 GLM: https://open.bigmodel.cn/usercenter/finance\n"
                "想免费试用可切到「智谱 GLM」→ 模型选 glm-4-flash。";
            break;
        case 403:
            title = "无访问权限";
            hint = "该 API Key 没有此模型/接口的权限，检查后台是否开通对应能力。";
            break;
        case 404:
            title = "模型或接口不存在";
            hint =
                "检查「模型标识」是否填对（如 deepseek-chat / glm-4-flash / gpt-4o-mini），以及 "
                "API 地址是否正确。";
            break;
        case 429:
            title = "请求被限流";
            hint = "短时间内请求过多，稍等片刻再试；付费账户限流更宽松。";
            break;
        default:
            if (status >= 500 && status <= 599) {
                title = "服务端暂时故障";
                hint = "不是你的配置问题，稍后再试；如持续报错可到厂商状态页查看。";
            }
    }
    // Statuses without a title, such as 400 or 418, get the general text with the code and the
    // detail but no hint.
    if (!title) return "AI 服务返回错误 (" + code + ")\n详情: " + detail;
    return std::string(title) + " (" + code + ")\n" + hint + "\n\n详情: " + detail;
}

std::string error_chain_text(const http::HttpError& error) {
    std::vector<std::string> parts;
    parts.push_back(error.message);
    if (!error.detail.empty()) parts.push_back(error.detail);
    if (error.os_errno != 0) {
        // The GNU function returns a fixed, untranslated description and needs no buffer, or null
        // for a number it does not know; "os error" stands in then.
        const char* text = strerrordesc_np(error.os_errno);
        parts.push_back(std::string(text ? text : "os error") +
                        " [io kind=" + errno_kind(error.os_errno) + " os_error=Some(" +
                        std::to_string(error.os_errno) + ")]");
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Parts run from the outer message to the system error. For ECONNREFUSED on Linux the last
        // one reads "Connection refused [io kind=ConnectionRefused os_error=Some(111)]".
        if (i > 0) out += " ← ";
        out += parts[i];
    }
    return out;
}

std::string describe_ollama_send_error(const http::HttpError& error, std::string_view url) {
    // Covers failures where no connection came about as well as time-outs, including one after
    // connecting. Other errors get the short text, since the checklist about starting the service
    // would mislead there.
    bool unreachable = error.timed_out || error.curl_code == CURLE_OPERATION_TIMEDOUT ||
                       error.curl_code == CURLE_COULDNT_CONNECT ||
                       error.curl_code == CURLE_COULDNT_RESOLVE_HOST ||
                       error.curl_code == CURLE_COULDNT_RESOLVE_PROXY;
    if (unreachable)
        return "无法连接到 Ollama 服务 (" + std::string(url) +
               ")。请确认：\n1. Ollama 已启动（命令行运行 `ollama serve`）\n2. 设置里的 API "
               "地址正确\n3. 若设置了系统代理，确保其不拦截本地请求\n原始错误: " +
               error_chain_text(error);
    return "Ollama 请求失败: " + error_chain_text(error);
}

}  // namespace velmora::services::ai
