// The tool-calling chat turn.
#include "services/ai/tool_turn.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/ai_chat.h"
#include "database/ai_models.h"
#include "database/folders.h"
#include "services/ai/chat_context.h"
#include "services/ai/chat_events.h"
#include "services/ai/chat_store.h"
#include "services/ai/chat_stream.h"
#include "services/ai/chat_turn.h"
#include "services/ai/continuation.h"
#include "services/ai/tool_list.h"
#include "services/ai/tool_runner.h"
#include "services/anthropic.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

using database::ai::SkillCall;
using database::ai::TurnMeta;

constexpr const char* kLogTarget = skills::kSkillsLogTarget;

// Added by closing_messages for the last round, where no tools are offered. It also forbids call
// syntax written as plain text, which would run nothing and would only end up in the answer.
constexpr std::string_view kClosingInstruction =
    "工具调用次数已达上限，工具不再可用。请基于你已经从工具拿到的信息，直接给出最终中文答复。绝对不"
    "要再输出 <tool_call>、<tool_use>、```tool_call、functions.xxx(...) "
    "等任何形式的工具调用语法或代码块；如果信息不足以回答，明确告诉用户笔记里没有相关内容。";

constexpr std::string_view kToolSystemPrompt =
    "你是一个Velmora助手。你可以调用以下内置工具辅助回答：\n"
    "- search_notes(query, limit?)：搜笔记\n"
    "- get_note(id)：读单篇笔记全文\n"
    "- list_tags()：列所有标签\n"
    "- find_related(note_id)：找相关笔记（反向链接）\n"
    "- get_today_tasks()：今日待办\n"
    "\n"
    "此外可能有外部 MCP 工具可用（名字以 `mcp__` 开头，描述里有 `[MCP/server名]` "
    "标签）。这些工具来自用户在「设置 → MCP 服务器」加的第三方服务（如 GitHub / Filesystem / "
    "高德地图 / vl-mcp 自身等）。描述中 `[MCP/...]` 是工具来源标记，调用时仍按工具名（含 mcp__ "
    "前缀）调用。\n"
    "\n"
    "原则：\n"
    "1. 回答涉及用户笔记内容时，先用 search_notes 搜索，再按需 get_note 读全文；不要凭空编造。\n"
    "2. 涉及第三方系统（GitHub 仓库 / 文件系统 / 地图 等）时，优先用对应 MCP 工具。\n"
    "3. 工具返回的内容可能有省略（标记 `…（已截断）`），必要时再次调用获取更多。\n"
    "4. 最终给用户的回答用中文，简洁准确。\n"
    "5. 你读不到用户电脑上的文件（除非上面有 Filesystem 类 MCP "
    "工具）。用户给出本地路径、想把电脑里的文件放进Velmora时，不要说自己能读，也不要编造是谁读到的"
    "。"
    "有 request_import 工具时直接调用它（会弹出导入预览请用户确认，你拿到导入结果后再整理）；"
    "没有该工具时告诉他用应用自带的导入（桌面端）：笔记侧栏的文件夹上右键 →「导入 Markdown "
    "文件夹…」（保留目录层级、自动去重）或「导入 Markdown / TXT 文件…」「导入 "
    "PDF…」；只想让你看一两个文件，可在输入框加附件。导入完成后，你再用Velmora工具按用户的规则归类"
    "、"
    "打标签、整理。\n"
    "6. "
    "用户要的内容本身很长（长文、完整代码、多个章节）时一次写完，不要写一部分就停下来问是否继续。";

constexpr std::string_view kScopeNotice =
    "⚠️ 重要：本次对话已被用户限定在某个文件夹（含其所有子文件夹）范围内。search_notes "
    "/ "
    "get_note "
    "/ find_related "
    "等内置检索工具只会返回该范围内的笔记，范围外的笔记你无法访问、也读不到内容。请只基于范围内的笔"
    "记作答，不要声称看到了范围外的内容，也不要编造范围外笔记的存在。";

// Counts characters rather than bytes: a Chinese character takes three bytes in UTF-8, so size()
// would overstate the lengths written to the log.
std::size_t char_count(std::string_view text) {
    return vl_core::utf8::char_count(text);
}

bool blank(std::string_view text) {
    return vl_core::trim_white_space(text).empty();
}

std::string strip(std::string_view text) {
    return anthropic::strip_pseudo_tool_calls(text);
}

std::string system_prompt(const std::optional<std::vector<std::int64_t>>& scope,
                          const std::optional<std::string>& preset) {
    std::string prompt(kToolSystemPrompt);
    // Tests whether a limit exists, not whether it holds folders: an empty list still counts as
    // limited and adds the notice.
    if (scope) prompt = fmt::format("{}\n\n{}", prompt, kScopeNotice);
    // The preset comes last and is followed by a reminder that it changes tone and viewpoint only,
    // so the tool rules above it stay in force.
    if (preset) {
        prompt = fmt::format(
            "{}\n\n【角色设定】\n{}\n（角色设定影响语气与视角，但不改变上面的工具使用原则。）",
            prompt, *preset);
    }
    return prompt;
}

Json initial_messages(std::string_view system, const std::vector<database::ai::AiMessage>& history,
                      std::string_view turn_text) {
    Json messages = Json::array();
    messages.push_back(Json{{"role", "system"}, {"content", system}});
    for (const auto& m : history)
        messages.push_back(Json{{"role", m.role}, {"content", m.content}});
    bool present = false;
    // The turn's message was stored before the history was read, so it is normally found here at
    // once, searching from the newest. It is appended only when no retained user message has
    // exactly this text, which avoids sending the question twice.
    for (auto it = messages.rbegin(); it != messages.rend() && !present; ++it)
        present = (*it)["role"] == "user" && (*it)["content"] == turn_text;
    if (!present) messages.push_back(Json{{"role", "user"}, {"content", turn_text}});
    return messages;
}

// The messages of the closing round: the closing instruction joins the
// system message (or leads as one of its own).
Json closing_messages(const Json& messages) {
    // Works on a copy, so the running message list never contains the closing instruction.
    Json out = messages;
    if (!out.empty() && out[0].is_object() && out[0].value("role", "") == "system") {
        auto& content = out[0]["content"];
        const std::string old = content.is_string() ? content.get<std::string>() : std::string();
        content = fmt::format("{}\n\n{}", old, kClosingInstruction);
    } else {
        out.insert(out.begin(), Json{{"role", "system"}, {"content", kClosingInstruction}});
    }
    return out;
}

Json assistant_with_calls(std::string_view content, const std::vector<ToolCall>& calls) {
    Json list = Json::array();
    for (const auto& call : calls) {
        // The arguments stay the string the model produced, not a parsed object: the protocol
        // expects a string here, and even malformed arguments can be sent back as they came.
        list.push_back(Json{{"id", call.id},
                            {"type", "function"},
                            {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    return Json{{"role", "assistant"}, {"content", content}, {"tool_calls", std::move(list)}};
}

// What accumulates over all rounds of one turn. Because continued lives here and not in
// continue_round, the automatic continuations of every round count towards the same total.
struct TurnState {
    std::vector<SkillCall> skill_calls;
    std::vector<std::string> round_texts;
    std::string reasoning;
    std::uint32_t continued = 0;
};

// The round's reply after the automatic continuations of a cut answer.
struct RoundReply {
    std::string text;
    std::vector<ToolCall> calls;
};

// Asks the model to go on while its reply is cut, and joins the parts into one text. A failure in
// here does not fail the turn: the text so far is kept with a notice, and the caller proceeds with
// it.
RoundReply continue_round(const database::ai::AiModel& model, const Json& round_messages,
                          const Json& tools, ToolStreamReply reply, TurnState& turn,
                          const CancelSignal& cancel, const StreamSink& sink) {
    RoundReply out{std::move(reply.content), std::move(reply.tool_calls)};
    bool cut = reply.cut;
    const StreamSink continuation = continuation_sink(sink);
    // Sends the notice to the listener and appends it to the text, so that what was streamed and
    // what is stored agree.
    auto notice = [&](const std::string& text) {
        if (sink.on_token) sink.on_token(text);
        out.text += text;
    };
    // A stop leaves the loop without any notice; the caller then sees the same signal and saves
    // the text as stopped.
    while (cut && !cancel.cancelled()) {
        if (!should_auto_continue(turn.continued, out.text)) {
            notice(truncation_notice(turn.continued));
            break;
        }
        // Counted before the request, so a continuation that fails is included in the total that
        // turn_meta stores.
        ++turn.continued;
        vl_core::log::info(kLogTarget,
                           "[skills] 回答被长度上限截断，自动续写第 {} 次（已写 {} 字）",
                           turn.continued, char_count(out.text));
        // Each request is built from the round's original messages plus the whole text so far, so
        // continuation prompts do not pile up from one part to the next.
        auto next =
            stream_openai_chat_with_tools(model, build_continue_messages(round_messages, out.text),
                                          tools, cancel, continuation, turn.reasoning);
        if (!next) {
            out.text += next.error().partial_text;
            notice(continuation_failed_notice(next.error().error.display()));
            break;
        }
        out.text += next->content;
        // Replaces the calls instead of adding to them: only those of the latest part are run, and
        // calls that came with a cut part are dropped.
        out.calls = std::move(next->tool_calls);
        cut = next->cut;
    }
    return out;
}

// The duration is taken at the moment of this call, so it belongs right where the answer is saved.
TurnMeta turn_meta(const char* end_reason, std::chrono::steady_clock::time_point start,
                   TurnState& turn) {
    TurnMeta meta;
    meta.end_reason = end_reason;
    meta.duration_ms = turn_duration_ms(start);
    meta.round_texts = turn.round_texts;
    meta.reasoning = turn.reasoning;
    meta.auto_continued = turn.continued;
    return meta;
}

}  // namespace

Result<void> run_chat_turn_with_tools(state::AppState* state, state::EventSink* events,
                                      database::DbHandle& db, std::int64_t conversation_id,
                                      std::string_view turn_text, const CancelSignal& cancel) {
    const auto start = std::chrono::steady_clock::now();
    const auto conversation = TRY(database::ai::get_ai_conversation(db, conversation_id));
    const auto model = TRY(database::ai::get_ai_model(db, conversation.model_id));

    std::optional<std::vector<std::int64_t>> scope;
    if (conversation.scope_folder_id) {
        // Without the subtree the turn goes on unlimited rather than failing.
        if (auto ids = database::folders::subtree_ids_locked(db, *conversation.scope_folder_id))
            scope = std::move(*ids);
    }

    // Leaves before the insert below, so on this path the user message is not stored here and no
    // tool list is built.
    if (model.provider == "ollama") {
        vl_core::log::info(
            kLogTarget, "[skills] provider=ollama (model={}) → 不发工具，改走 RAG 路径 chat_stream",
            model.model_id);
        return run_chat_turn(events, db, conversation_id, turn_text, true, cancel);
    }

    // Stored before the model is asked, so the question survives a failed turn, and before
    // list_ai_messages, so the history includes it.
    TRY(database::ai::insert_message(db, conversation_id, "user", turn_text, std::nullopt,
                                     std::nullopt, std::nullopt));
    TRY(database::ai::touch_conversation(db, conversation_id));
    const auto history =
        retain_history_messages(TRY(database::ai::list_ai_messages(db, conversation_id)));

    std::optional<std::string> preset;
    if (auto p = database::ai::get_preset_prompt(db, conversation_id)) preset = std::move(*p);
    Json messages = initial_messages(system_prompt(scope, preset), history, turn_text);

    const skills::ToolList tools = skills::build_tool_list(state);
    // Parentheses matter: with braces, nlohmann's initializer-list constructor can wrap the
    // definitions in a second array.
    const Json offered(tools.definitions);
    const Json no_tools = Json::array();
    const StreamSink sink = chat_stream_sink(events, conversation_id);
    // Holds references to model, scope, tools and cancel, so these must outlive it and must not be
    // replaced while rounds run.
    const ToolCallScope call_scope{state, events, db, conversation_id, model, scope, tools, cancel};
    TurnState turn;

    // The bound is inclusive: kToolRounds rounds with tools, then one closing round without them
    // that has to produce the answer.
    for (std::uint32_t round = 0; round <= kToolRounds; ++round) {
        const bool allow_tools = round < kToolRounds;
        emit_ai_round(events, conversation_id, round);
        const Json round_messages = allow_tools ? messages : closing_messages(messages);
        const Json& round_tools = allow_tools ? offered : no_tools;

        auto reply = stream_openai_chat_with_tools(model, round_messages, round_tools, cancel, sink,
                                                   turn.reasoning);
        if (!reply) {
            const std::string failure = reply.error().error.display();
            vl_core::log::warn(kLogTarget, "[skills] round={} 失败: {}", round, failure);
            // The calls already run, the texts of earlier rounds and the partial text of this one
            // are handed over, so that the work done before the failure is not lost with it.
            return std::unexpected(finish_failed_turn(db, conversation_id, turn.skill_calls,
                                                      turn.round_texts, start, failure,
                                                      strip(reply.error().partial_text)));
        }
        RoundReply r = continue_round(model, round_messages, round_tools, std::move(*reply), turn,
                                      cancel, sink);
        vl_core::log::info(kLogTarget,
                           "[skills] round={} allow_tools={} provider={} → content_len={} "
                           "tool_calls={}",
                           round, allow_tools, model.provider, char_count(r.text), r.calls.size());

        // Checked before the calls are looked at, so a stop during streaming starts none of them.
        // A stopped turn counts as success: it is saved, announced as done and returns no error.
        if (cancel.cancelled()) {
            TRY(database::ai::save_assistant_message(db, conversation_id, strip(r.text),
                                                     std::nullopt, turn.skill_calls,
                                                     turn_meta("stopped", start, turn)));
            emit_ai_done(events, conversation_id);
            return {};
        }
        // A model may answer with calls even when it was offered no tools. Dropping them sends the
        // last round to the final answer below; otherwise the loop would end with nothing saved.
        if (!allow_tools) r.calls.clear();
        // Fills in missing ids before they are used, since the assistant message and the tool
        // results must carry the same one. The second call of round 0 becomes "call_auto_0_1".
        for (std::size_t i = 0; i < r.calls.size(); ++i)
            if (blank(r.calls[i].id)) r.calls[i].id = fmt::format("call_auto_{}_{}", round, i);

        if (!r.calls.empty()) {
            turn.round_texts.push_back(strip(r.text));
            // The assistant message must come before the tool messages that run_tool_call appends,
            // because results have to follow the request they answer. It keeps the raw text, while
            // round_texts gets the stripped one.
            messages.push_back(assistant_with_calls(r.text, r.calls));
            for (const auto& call : r.calls) {
                // A stop lets the running tool finish but starts no further
                // one: a round may hold many slow calls.
                if (cancel.cancelled()) break;
                run_tool_call(call_scope, call, round, turn.skill_calls, messages);
            }
            continue;
        }

        std::string answer = strip(r.text);
        // If stripping leaves nothing, the reply consisted of pseudo calls alone and its raw text
        // is used. Only a reply that was blank from the start gives an empty answer, which the
        // next step replaces if tools were called.
        if (blank(answer)) answer = blank(r.text) ? std::string() : r.text;
        if (answer.empty() && !turn.skill_calls.empty()) {
            answer = fmt::format(
                "（AI 调用了 {} "
                "次工具但未给出最终答复，可能是模型不支持当前协议或上下文不足，请稍后重试或换个模型"
                "）",
                turn.skill_calls.size());
        }
        vl_core::log::info(kLogTarget, "[skills] 结束: final_content_len={} skill_calls={}",
                           char_count(answer), turn.skill_calls.size());
        // Saved before the done event, so a listener that reloads the conversation on that event
        // finds the answer. If saving fails, the error is returned and no done event is sent.
        TRY(database::ai::save_assistant_message(db, conversation_id, answer, std::nullopt,
                                                 turn.skill_calls, turn_meta("done", start, turn)));
        const std::string title = derive_conversation_title(turn_text);
        // The result is discarded on purpose: the answer is already stored, and a title that
        // cannot be set should not fail the turn.
        if (!title.empty()) (void)database::ai::set_title_if_default(db, conversation_id, title);
        emit_ai_done(events, conversation_id);
        return {};
    }
    return {};  // round 3 never has tool calls, so the loop always ends above
}

}  // namespace velmora::services::ai
