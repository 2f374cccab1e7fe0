/*
 * Turns a writing action into chat messages and streams the model's answer out as events. An
 * action is resolved in a fixed order: a non-blank custom instruction, then a stored or built-in
 * template, then a fallback text, so an unknown action still gets messages. A run takes a ticket
 * from the generation registry and passes its flag to the stream; cancelling goes through the same
 * registry key. The event sink may be null, and the run then proceeds without reporting.
 */
#include "services/ai_assist/write_assist.h"

#include <charconv>

#include "database/ai_models.h"
#include "database/prompts.h"
#include "services/ai/chat_stream.h"
#include "services/ai_assist/prompts.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai_assist {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kContextChars = 500;
constexpr std::string_view kFile = "write_assist";

Json message(std::string_view role, std::string_view content) {
    Json m;
    m["role"] = role;
    m["content"] = content;
    return m;
}

// Copies into a new string in one pass, so inserted text is not searched again and cannot cause a
// loop. The pattern must not be empty, or the search would never advance. A position still at 0
// afterwards means no match, and the text is left alone.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        out.append(text, at, hit - at).append(to);
    if (at == 0) return;
    out.append(text, at);
    text = std::move(out);
}

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<std::int64_t> parse_template_id(std::string_view text) {
    // from_chars accepts "-" but not "+", so a plus is removed by hand. "+12" gives 12, while
    // "+-5" keeps its plus and fails.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Requiring end to reach the end of the text refuses "12a"; a number too large for 64 bits
    // fails through ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

// The template the action names, or none (a lookup failure is none too).
std::optional<database::prompts::PromptTemplate> find_template(database::DbHandle& db,
                                                               std::string_view action) {
    // A "prompt:" action with a bad or unknown id ends here with none and is not tried as a
    // built-in name.
    if (action.starts_with("prompt:")) {
        auto id = parse_template_id(action.substr(7));
        if (!id) return std::nullopt;
        auto found = database::prompts::get_prompt_template(db, *id);
        if (!found) return std::nullopt;
        return std::move(*found);
    }
    auto found = database::prompts::find_builtin_template(db, action);
    if (!found) return std::nullopt;
    return std::move(*found);
}

// The text name is built only for listed actions, for example "fallback_shorten", because prompt()
// throws on a name it does not know. A new action needs both a list entry and a text.
std::string_view fallback_instruction(std::string_view action) {
    for (std::string_view known :
         {"continue", "summarize", "rewrite", "translate_en", "translate_zh", "expand", "shorten"})
        if (action == known) return prompt(kFile, std::string("fallback_") + std::string(known));
    return prompt(kFile, "fallback_other");
}

}  // namespace

Json write_assist_messages(database::DbHandle& db, const WriteAssistRequest& request) {
    const std::string selected = vl_core::strip_tags(request.selected_text);
    const std::string context = vl_core::utf8::first_chars(
        vl_core::strip_tags(request.context.value_or("")), kContextChars);
    const std::string_view action = request.action;

    if (action.starts_with("custom:")) {
        std::string_view instruction = vl_core::trim_white_space(action.substr(7));
        // A blank instruction falls through to the template lookup and, if that finds nothing, to
        // the fallback text.
        if (!instruction.empty()) {
            std::string user = render_prompt(kFile, "custom_instruction", {instruction});
            if (!context.empty()) user += render_prompt(kFile, "custom_context", {context});
            user += render_prompt(kFile, "custom_selection", {selected});
            return Json::array({message("system", prompt(kFile, "strict")), message("user", user)});
        }
    }
    if (auto found = find_template(db, action)) {
        std::string user = found->prompt;
        replace_all(user, "{{selection}}", selected);
        replace_all(user, "{{context}}", context);
        // The title slot is blanked and the language is fixed, so a template that uses them does
        // not send the raw placeholder to the model.
        replace_all(user, "{{title}}", "");
        replace_all(user, "{{language}}", "zh-CN");
        return Json::array({message("system", prompt(kFile, "template")), message("user", user)});
    }
    Json messages = Json::array({message("system", fallback_instruction(action))});
    // The context goes in as an earlier user turn with a ready-made assistant answer, so roles
    // keep alternating and the last message holds the selection alone. That makes four messages
    // with context and two without.
    if (!context.empty()) {
        messages.push_back(message("user", render_prompt(kFile, "fallback_context", {context})));
        messages.push_back(message("assistant", prompt(kFile, "fallback_ack")));
    }
    messages.push_back(message("user", selected));
    return messages;
}

Result<void> run_write_assist(database::DbHandle& db, state::GenerationRegistry& registry,
                              state::EventSink* events, const WriteAssistRequest& request) {
    // Declared first, so it is destroyed after everything below, on the early returns through TRY
    // as well.
    state::GenerationTicket ticket(registry, kWriteAssistKey);
    auto flag = TRY(ticket.flag());

    const auto model = TRY(database::ai::get_default_ai_model(db));
    const Json messages = write_assist_messages(db, request);

    ai::StreamSink sink;
    // The text passes through utf8_lossy first, since nlohmann's dump() by default throws on
    // invalid UTF-8.
    sink.on_token = [events](std::string_view text) {
        if (events) events->emit(kWriteTokenEvent, Json(vl_core::utf8_lossy(text)));
    };
    sink.on_error = [events](std::string_view text) {
        if (events) events->emit(kWriteErrorEvent, Json(vl_core::utf8_lossy(text)));
    };
    auto streamed =
        ai::stream_chat_answer(model, messages, *flag, sink, ai::FailureReport::StreamOnly);
    // A failed stream returns before the done event, so that event follows only a stream that
    // succeeded. Failures before the stream, such as the model lookup, emit nothing here and reach
    // the caller only as the returned error.
    if (!streamed) return fail(std::move(streamed.error().error));
    if (events) events->emit(kWriteDoneEvent, Json(""));
    return {};
}

// Must use the key that run_write_assist gives its ticket, or the cancel would not reach that run.
Result<void> cancel_write_assist(state::GenerationRegistry& registry) {
    return registry.cancel(kWriteAssistKey);
}

}  // namespace velmora::services::ai_assist
