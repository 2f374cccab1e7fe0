/*
 * Turns one model-list request into an outcome the UI can show: settles the key and address, sends
 * the GET, then sorts the answer by transport failure, status and body. A success goes through the
 * list reader, which separates chat models from dropped ones and collects declared limits; a
 * failure status takes its detail from the error body where there is one. The two converters
 * render a finished outcome as text or JSON without touching the network or the database.
 */
#include "services/model_service.h"

#include <fmt/format.h>

#include <array>

#include "database/ai_models.h"
#include "provdeck/client.h"
#include "provdeck/models.h"
#include "provdeck/presets.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::model_service {

namespace {

using Json = nlohmann::ordered_json;
namespace client = provdeck::client;

// A model list is small; an endpoint that sends more is not one.
constexpr std::size_t kMaxListBytes = 16 * 1024 * 1024;
constexpr std::size_t kDetailChars = 300;

// Hosts of services that are usually out of reach without a proxy here.
constexpr std::array<std::string_view, 6> kProxyHintHosts{
    "api.openai.com", "api.anthropic.com", "generativelanguage.googleapis.com",
    "openrouter.ai",  "api.groq.com",      "api.x.ai"};

// The error's own words from a JSON body: error.message, error, message.
std::optional<std::string> error_detail(std::string_view body) {
    // A body that is not a JSON object yields nothing, and the caller then falls back to the
    // status, for example "HTTP 502".
    auto parsed = vl_core::read_json_input(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed;
    const nlohmann::json* chosen = nullptr;
    if (auto e = j.find("error"); e != j.end()) {
        if (e->is_object()) {
            // Both {"error":{"message":"bad key"}} and {"error":"bad key"} give "bad key"; an
            // error object without a string message falls through to the top-level message.
            if (auto m = e->find("message"); m != e->end() && m->is_string()) chosen = &*m;
        }
        if (chosen == nullptr && e->is_string()) chosen = &*e;
    }
    if (chosen == nullptr)
        if (auto m = j.find("message"); m != j.end() && m->is_string()) chosen = &*m;
    if (chosen == nullptr) return std::nullopt;
    std::string_view text = vl_core::trim_white_space(chosen->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // The limit counts characters, not bytes, so a long Chinese message is not cut in the middle
    // of a character.
    return vl_core::utf8::first_chars(text, kDetailChars);
}

// A field's source is marked only when the endpoint declared that value, so an absent limit is not
// credited to it; the overall source is Endpoint even when both values are absent.
ai::TokenLimits endpoint_limits(const provdeck::models::DeclaredLimits& d) {
    ai::TokenLimits limits;
    limits.context_window = d.context_window;
    limits.max_output = d.max_output;
    limits.source = ai::LimitSource::Endpoint;
    if (d.context_window) limits.context_window_source = ai::LimitSource::Endpoint;
    if (d.max_output) limits.max_output_source = ai::LimitSource::Endpoint;
    return limits;
}

VerifyOk read_model_list(const nlohmann::json& body, const std::optional<std::string>& chosen) {
    VerifyOk ok;
    auto chat = provdeck::models::chat_model_ids(provdeck::models::model_ids(body));
    ok.models = std::move(chat.models);
    ok.dropped_models = std::move(chat.dropped);
    // True also when nothing was chosen or the filtered list is empty, since an empty list cannot
    // show that a model is missing. With models {a, b}, choosing c gives false; with no models,
    // choosing c gives true.
    ok.model_in_list = !chosen || ok.models.empty() ||
                       std::find(ok.models.begin(), ok.models.end(), *chosen) != ok.models.end();
    for (const auto& declared : provdeck::models::model_limits(body)) {
        auto limits = endpoint_limits(declared);
        // Should the endpoint list the chosen id twice, the first entry supplies the limits.
        if (chosen && declared.id == *chosen && !ok.limits) ok.limits = limits;
        ok.model_limits.emplace_back(declared.id, limits);
    }
    return ok;
}

}  // namespace

// The final branch takes whatever type is not named above it, at present Malformed; a new error
// type that also has a detail member would compile and silently get this wording.
std::string verify_error_text(const VerifyError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, AuthFailed>)
                return fmt::format("鉴权失败（密钥无效、已过期，或账号 / 地区无权访问）：{}",
                                   e.detail);
            else if constexpr (std::is_same_v<T, NotFound>)
                return fmt::format("端点不存在：{}", e.requested_url);
            else if constexpr (std::is_same_v<T, Unreachable>)
                return fmt::format("无法连接到端点{}",
                                   e.proxy_hint ? "（国内访问该站点可能需要代理）" : "");
            else
                return fmt::format("端点返回了无法解析的内容：{}", e.detail);
        },
        error);
}

// Both shapes carry the same four keys, with null in whichever of result and error does not apply,
// so a reader can look up any of them without testing for its presence.
Json verify_outcome_to_json(const VerifyOutcome& outcome) {
    Json j;
    if (const auto* ok = std::get_if<VerifyOk>(&outcome)) {
        Json result;
        result["latencyMs"] = ok->latency_ms;
        result["models"] = ok->models;
        result["dropped"] = ok->dropped_models.size();
        result["droppedModels"] = ok->dropped_models;
        result["modelInList"] = ok->model_in_list;
        result["limits"] = ok->limits ? ok->limits->to_json() : Json(nullptr);
        // Starts as an explicit object so that an endpoint declaring no limits gives {} rather
        // than null.
        Json per_model = Json::object();
        for (const auto& [id, limits] : ok->model_limits) per_model[id] = limits.to_json();
        result["modelLimits"] = std::move(per_model);
        j["ok"] = true;
        j["result"] = std::move(result);
        j["error"] = nullptr;
        j["actionable"] = true;
        return j;
    }
    const auto& error = std::get<VerifyError>(outcome);
    Json e;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AuthFailed>) {
                e["code"] = "auth_failed";
                e["detail"] = v.detail;
            } else if constexpr (std::is_same_v<T, NotFound>) {
                e["code"] = "not_found";
                e["requested_url"] = v.requested_url;
                e["suggested_url"] = v.suggested_url ? Json(*v.suggested_url) : Json(nullptr);
            } else if constexpr (std::is_same_v<T, Unreachable>) {
                e["code"] = "unreachable";
                e["proxy_hint"] = v.proxy_hint;
            } else {
                e["code"] = "malformed";
                e["detail"] = v.detail;
            }
        },
        error);
    j["ok"] = false;
    j["result"] = nullptr;
    j["error"] = std::move(e);
    // Only an unreachable endpoint is not actionable; a rejected key, a wrong address and an
    // unexpected answer are.
    j["actionable"] = !std::holds_alternative<Unreachable>(error);
    return j;
}

Result<VerifyOutcome> verify_endpoint(database::DbHandle& db, const VerifyArgs& args,
                                      const ProbeTimeouts& timeouts) {
    // A key typed in the form wins over the stored one, and a blank one counts as not given. The
    // saved row is read only in that second case, and a failed read returns here, before any
    // request is sent. With neither source the key stays empty and no authentication header goes
    // out.
    std::optional<std::string> key;
    if (args.api_key && !vl_core::trim_white_space(*args.api_key).empty())
        key = std::string(vl_core::trim_white_space(*args.api_key));
    else if (args.saved_id)
        key = TRY(database::ai::get_ai_model(db, *args.saved_id)).api_key;

    std::string_view address = vl_core::trim_white_space(args.api_url);
    if (address.empty()) return fail(AppError::invalid_input("API 地址不能为空"));
    bool openai = ai::provider_uses_openai_protocol(args.provider);
    std::optional<std::string> chosen;
    if (args.model_id && !vl_core::trim_white_space(*args.model_id).empty())
        chosen = std::string(vl_core::trim_white_space(*args.model_id));

    // Local servers are reached directly; everything else follows the
    // program's proxy rule.
    const auto* preset = provdeck::presets::find_preset(args.provider);
    ai::ChatRequest request;
    // A provider without a preset counts as not local and gets the proxy rule.
    if (!(preset != nullptr && preset->is_local))
        request.client = http::install_proxy_rule(request.client);
    request.client.connect_timeout = timeouts.connect;
    request.client.total_timeout = timeouts.total;
    request.client.max_body_bytes = kMaxListBytes;
    request.method = "GET";
    request.body = nullptr;

    // An OpenAI-style address is used as typed apart from trimming, while any other is first
    // passed through the versioning helper. The suggestion in a NotFound outcome is computed from
    // this base, not from the raw input.
    std::string base = openai ? std::string(address) : client::versioned_base_url(address);
    request.url = client::endpoint_url(base, "models");
    if (openai) {
        if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
    } else {
        request.headers.push_back({"anthropic-version", "2023-06-01"});
        if (key) request.headers.push_back({"x-api-key", *key});
    }

    auto started = std::chrono::steady_clock::now();
    auto response = ai::chat_completion_json(request, args.provider, request.body);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    if (!response) {
        std::string url = vl_core::ascii_lower(request.url);
        bool hint = false;
        for (std::string_view host : kProxyHintHosts)
            hint = hint || url.find(host) != std::string::npos;
        return VerifyOutcome{VerifyError{Unreachable{hint}}};
    }
    // A body that cannot be read continues as empty text, so the status still decides how a
    // failure is classified.
    auto read = response->read_body();
    std::string body = read ? std::move(*read) : std::string();
    long status = response->status();

    if (status >= 200 && status <= 299) {
        auto parsed = vl_core::read_json_input(body);
        // A success status whose body does not parse is reported as NotFound rather than
        // Malformed: a web page answering at a wrong path looks like this, and only NotFound
        // carries a suggested address.
        if (!parsed)
            return VerifyOutcome{
                VerifyError{NotFound{request.url, client::suggest_versioned_base_url(base)}}};
        VerifyOk ok = read_model_list(*parsed, chosen);
        // Clamped before the narrowing cast, so a value beyond 32 bits would stay at the maximum
        // instead of wrapping to a small latency. The clock was stopped before read_body, so that
        // call is not counted.
        ok.latency_ms = static_cast<std::uint32_t>(
            std::min<std::int64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));
        return VerifyOutcome{std::move(ok)};
    }
    std::string detail = error_detail(body).value_or(fmt::format("HTTP {}", status));
    if (status == 401 || status == 403) return VerifyOutcome{VerifyError{AuthFailed{detail}}};
    if (status == 404)
        return VerifyOutcome{
            VerifyError{NotFound{request.url, client::suggest_versioned_base_url(base)}}};
    // Takes every remaining status, such as 429 or 500, whether or not its body was valid JSON;
    // the detail is the endpoint's own message or the bare status.
    return VerifyOutcome{VerifyError{Malformed{detail}}};
}

}  // namespace velmora::services::model_service
