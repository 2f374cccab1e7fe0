/*
 * Runs one push job from prompt to delivery. The job's model, or the default one, is asked through
 * Ollama's chat endpoint or the general provider path, and the reply is cleaned and must not end
 * up empty. The run is logged before delivery because a pop-up is addressed by the id of its log
 * row. Failures travel as plain text inside Answer, and the user is notified of them. The dispatch
 * functions do nothing without registered states and turn a refused pop-up into a notification.
 */
#include "services/push/run.h"

#include <fmt/format.h>

#include <memory>

#include "database/ai_models.h"
#include "services/ai/cancellable.h"
#include "services/ai/chat_client.h"
#include "services/anthropic.h"
#include "services/http/client.h"
#include "state/desktop_notifier.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::push {

namespace log = vl_core::log;
using Answer = std::expected<std::string, std::string>;
using database::push::PushJob;

namespace {

constexpr std::size_t kOllamaErrorChars = 200;

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

Json user_messages(const PushJob& job) {
    Json message;
    message["role"] = "user";
    message["content"] = job.prompt;
    // The explicit array() makes this a list of one message; a bare braced list leaves the choice
    // between copy, object and array to the JSON library's rules.
    return Json::array({message});
}

// The whole body of a 2xx answer as JSON, or the decoder's (or the read's) message.
std::expected<Json, std::string> read_json_body(ai::ChatResponse& response) {
    auto body = response.read_body();
    if (!body) return std::unexpected(ai::error_chain_text(body.error()));
    auto parsed = vl_core::read_ordered_json_input(*body);
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}

Answer ollama_answer(const database::ai::AiModel& model, const PushJob& job) {
    const std::string url = ai::normalize_base_url(model.api_url) + "/api/chat";
    Json body;
    body["model"] = model.model_id;
    body["messages"] = user_messages(job);
    // With streaming off, the reply arrives as a single JSON document, which is what
    // read_json_body expects.
    body["stream"] = false;
    body["options"]["num_predict"] = kMaxOutputTokens;

    ai::ChatRequest request;
    request.client = ai::shared_ai_http_client().settings();
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    request.total_timeout = kRequestTimeout;

    // Nothing in this function triggers the signal, so the timeout is what bounds the request. The
    // cancelled case is still handled below, since std::get would throw on an outcome without a
    // response.
    const ai::CancelSignal never;
    ai::SendOutcome sent = ai::send_unless_cancelled(request, never);
    if (auto* error = std::get_if<http::HttpError>(&sent))
        return std::unexpected(ai::describe_ollama_send_error(*error, http::redact_url(url)));
    if (!std::holds_alternative<ai::ChatResponse>(sent))
        return std::unexpected(std::string("Ollama 请求被取消"));
    auto& response = std::get<ai::ChatResponse>(sent);
    if (!is_success(response.status())) {
        const std::string text = response.read_text();
        return std::unexpected(fmt::format("Ollama 返回错误 {}：{}",
                                           http::status_display(response.status()),
                                           vl_core::utf8::first_chars(text, kOllamaErrorChars)));
    }
    auto value = read_json_body(response);
    if (!value) return std::unexpected(fmt::format("Ollama 响应解析失败: {}", value.error()));
    // A well-formed reply without message.content gives an empty string here, which
    // generate_push_answer then reports as an empty answer.
    if (auto m = value->find("message"); m != value->end() && m->is_object()) {
        if (auto c = m->find("content"); c != m->end() && c->is_string())
            return c->get<std::string>();
    }
    return std::string();
}

Answer provider_answer(const database::ai::AiModel& model, const PushJob& job) {
    Json body;
    body["model"] = model.model_id;
    body["messages"] = user_messages(job);
    body["max_tokens"] = kMaxOutputTokens;
    body["stream"] = false;

    ai::ChatRequest request = ai::build_chat_http_request(http::shared_http_client(), model, body);
    request.total_timeout = kRequestTimeout;
    auto sent = ai::chat_completion_json(request, model.provider, body);
    if (!sent)
        return std::unexpected(fmt::format("API 请求失败: {}", ai::error_chain_text(sent.error())));
    if (!is_success(sent->status())) {
        const std::string text = sent->read_text();
        return std::unexpected(ai::map_http_error(static_cast<unsigned>(sent->status()), text));
    }
    auto value = read_json_body(*sent);
    if (!value) return std::unexpected(fmt::format("响应解析失败: {}", value.error()));
    return ai::extract_reply_text(model.provider, *value).value_or(std::string());
}

void deliver(const PushApp& app, const PushJob& job, std::int64_t run_id,
             const std::string& answer) {
    for (const std::string& channel : parse_channels(job.channels)) {
        if (channel == "notification") {
            dispatch::send_notification(app, job.name, answer);
        } else if (channel == "popup") {
            dispatch::open_popup(app, job, run_id, answer);
        } else {
            log::info(dispatch::kLogTarget, "[push] 通道 '{}' 暂未实现（job #{}），跳过", channel,
                      job.id);
        }
    }
}

}  // namespace

// Never fails: text that is not JSON, is not an array or holds any non-string item falls back to a
// notification. Thus ["popup"] gives the pop-up alone and ["popup", 1] gives a notification
// instead, while [] stays empty and delivers nothing. Names beyond kMaxChannels are dropped, but
// their type is still checked.
std::vector<std::string> parse_channels(std::string_view stored) {
    const std::vector<std::string> fallback{"notification"};
    auto parsed = vl_core::read_json_input(stored);
    if (!parsed || !parsed->is_array()) return fallback;
    std::vector<std::string> names;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return fallback;
        if (names.size() < kMaxChannels) names.push_back(item.get<std::string>());
    }
    return names;
}

Answer generate_push_answer(database::DbHandle& db, const PushJob& job) {
    auto model = job.model_id ? database::ai::get_ai_model(db, *job.model_id)
                              : database::ai::get_default_ai_model(db);
    if (!model) return std::unexpected(model.error().display());
    // Only the exact provider name "ollama" takes the first path; every other value goes through
    // the provider client.
    Answer raw =
        model->provider == "ollama" ? ollama_answer(*model, job) : provider_answer(*model, job);
    if (!raw) return raw;
    // Stripping comes before trimming, because removing a block can leave blanks behind. A reply
    // made up of nothing else ends as empty and counts as a failure.
    std::string cleaned = anthropic::strip_pseudo_tool_calls(*raw);
    cleaned = std::string(vl_core::trim_white_space(cleaned));
    if (cleaned.empty()) return std::unexpected(std::string(kEmptyAnswer));
    return cleaned;
}

void run_push_job(const PushApp& app, database::DbHandle& db, const PushJob& job) {
    // Taken before the model is asked, so the logged time is the start of the run, however long
    // the answer takes.
    const std::string run_at = tasks::format_date_time(app.clock->now());
    Answer answer = generate_push_answer(db, job);
    if (!answer) {
        // The run's failure is what the user hears of; a lost log row is not.
        (void)database::push::insert_push_run_log(db, job.id, run_at, kStatusFailed, 0,
                                                  std::nullopt, answer.error());
        dispatch::send_failure_notification(app, job, answer.error());
        log::warn(kLogTarget, "[push] 推送 #{} 「{}」执行失败: {}", job.id, job.name,
                  answer.error());
        return;
    }
    // The row comes first because the pop-up's label and route are built from its id. On success
    // the answer is stored as the payload and the item count is 1; a failed run stores 0 and the
    // error text.
    auto run_id = database::push::insert_push_run_log(db, job.id, run_at, kStatusSuccess, 1,
                                                      *answer, std::nullopt);
    if (run_id) {
        deliver(app, job, *run_id, *answer);
    } else {
        log::warn(kLogTarget, "[push] 写运行日志失败 (job #{}): {}", job.id,
                  run_id.error().display());
        // The answer was generated: it still reaches the user. A pop-up needs
        // the run's row, so the notification carries it alone.
        dispatch::send_notification(app, job.name, *answer);
    }
    log::info(kLogTarget, "[push] 推送 #{} 「{}」执行成功", job.id, job.name);
}

}  // namespace velmora::services::push

namespace velmora::services::push::dispatch {

namespace {

void notify(const PushApp& app, const std::string& title, const std::string& body) {
    // Without states or a registered notifier the message is silently dropped, and callers get no
    // sign of it.
    if (app.states == nullptr) return;
    if (auto notifier = app.states->try_get<state::DesktopNotifier>())
        notifier->notify(title, body);
}

}  // namespace

void send_notification(const PushApp& app, std::string_view job_name, std::string_view body) {
    // Only the body is cut, by characters and not by bytes; the title keeps the full job name.
    notify(app, fmt::format("📡 {}", job_name),
           vl_core::utf8::first_chars(body, kNotificationChars));
}

void send_failure_notification(const PushApp& app, const PushJob& job, std::string_view error) {
    notify(
        app, fmt::format("📡 {}（失败）", job.name),
        vl_core::utf8::first_chars(fmt::format("生成失败：{}", error), kFailureNotificationChars));
}

std::string popup_label(std::int64_t run_id) {
    return fmt::format("push-popup-{}", run_id);
}

// Run 7 gets the label "push-popup-7" and the route "index.html#/push-popup/7". The id is all the
// window is given; the answer itself is not passed along.
state::WebviewWindowOptions popup_window_options(std::int64_t run_id) {
    state::WebviewWindowOptions o;
    o.label = popup_label(run_id);
    o.url = fmt::format("index.html#/push-popup/{}", run_id);
    o.title = "定时推送";
    o.width = 440;
    o.height = 300;
    o.min_width = 360;
    o.min_height = 200;
    o.resizable = true;
    o.decorations = false;
    o.always_on_top = true;
    o.focus = true;
    o.visible = true;
    return o;
}

// `answer` is used only for the notification sent when no window can be shown.
void open_popup(const PushApp& app, const PushJob& job, std::int64_t run_id,
                std::string_view answer) {
    auto shell = app.states ? app.states->try_get<state::WindowShell>() : nullptr;
    const std::string label = popup_label(run_id);
    std::string refusal;
    if (!shell) {
        refusal = "没有窗口服务";
    } else if (shell->set_always_on_top(label, true)) {
        shell->bring_to_front(label);
        return;
    } else if (auto created = shell->create_window(popup_window_options(run_id))) {
        return;
    } else {
        // `created` is declared in the condition above and stays in scope in this branch, which
        // runs only when creation failed.
        refusal = created.error();
    }
    const std::string error = fmt::format("定时推送弹窗创建失败: {}", refusal);
    log::warn(kLogTarget, "[push] 弹窗创建失败（job #{}）: {}", job.id, error);
    send_notification(app, job.name, answer);
}

}  // namespace velmora::services::push::dispatch
