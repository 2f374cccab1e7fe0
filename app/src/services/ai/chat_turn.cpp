// The plain chat turn and the text of a user's turn.
#include "services/ai/chat_turn.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "database/ai_chat.h"
#include "database/ai_models.h"
#include "services/ai/chat_context.h"
#include "services/ai/chat_events.h"
#include "services/ai/chat_store.h"
#include "services/ai/chat_stream.h"
#include "services/ai/continuation.h"
#include "services/citations.h"
#include "vl_core/log.h"

namespace velmora::services::ai {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::ai";
// Tried from left to right, each value only after the one before it overflowed, so they must fall
// for a retry to send less.
constexpr std::array<std::uint32_t, 3> kHistoryLengths = {20, 10, 4};

// Matches the failure's display text, not an error code. If either marker is reworded where it is
// produced, an overflow becomes an ordinary failure and ends the turn without a shorter history
// being tried.
bool is_overflow(std::string_view text) {
    return text.find("对话超出模型的上下文窗口") != std::string_view::npos ||
           text.find("convert_request_failed") != std::string_view::npos;
}

std::string cut_notice(bool truncated) {
    return truncated ? "，尾部已截断" : "";
}

}  // namespace

// Numbers the attachments from 1 in the order given. Plain text goes inside a code fence, PDF text
// and the Excel Markdown go in as they are, and the user's message comes last, after a rule line.
std::string build_turn_text(std::string_view message,
                            const std::vector<MessageAttachment>& attachments) {
    if (attachments.empty()) return std::string(message);
    std::string out = fmt::format("📎 用户附带了 {} 个附件，内容如下：\n\n", attachments.size());
    std::size_t number = 0;
    for (const auto& attachment : attachments) {
        ++number;
        if (const auto* text = std::get_if<TextAttachment>(&attachment)) {
            out += fmt::format("## 附件 {}: {} （文本{}）\n```\n{}\n```\n\n", number,
                               text->display_name, cut_notice(text->truncated), text->content);
        } else if (const auto* pdf = std::get_if<PdfAttachment>(&attachment)) {
            out += fmt::format("## 附件 {}: {} （PDF 文字层{}）\n{}\n\n", number, pdf->display_name,
                               cut_notice(pdf->truncated), pdf->content);
        } else if (const auto* excel = std::get_if<ExcelAttachment>(&attachment)) {
            const std::string sheets = excel->truncated_sheets.empty()
                                           ? std::string()
                                           : fmt::format("，已自动截断 sheet：{}",
                                                         fmt::join(excel->truncated_sheets, "、"));
            out += fmt::format("## 附件 {}: {} （Excel，共 {} 行{}）\n{}\n\n", number,
                               excel->display_name, excel->total_rows, sheets, excel->markdown);
        }
    }
    out += "---\n\n";
    out += message;
    return out;
}

Result<void> run_chat_turn(state::EventSink* events, database::DbHandle& db,
                           std::int64_t conversation_id, std::string_view turn_text, bool use_rag,
                           const CancelSignal& cancel) {
    const auto start = std::chrono::steady_clock::now();
    const auto conversation = TRY(database::ai::get_ai_conversation(db, conversation_id));
    const auto model = TRY(database::ai::get_ai_model(db, conversation.model_id));
    const std::uint32_t window = model_context_window(model);

    std::string attached;
    if (!conversation.attached_note_ids.empty()) {
        attached = build_attached_notes_block(db, conversation.attached_note_ids, window);
    }
    RetrievalBlock retrieval;
    // Runs before the user's message is stored, so a failed retrieval leaves the conversation as
    // it was. With use_rag off the block stays at its defaults.
    if (use_rag) {
        retrieval = TRY(build_retrieval_block(db, turn_text, conversation.scope_folder_id, window,
                                              !attached.empty()));
    }

    // Must come before the history is read below: build_chat_messages gets no turn_text, so the
    // question reaches the model only as part of the stored history.
    TRY(database::ai::insert_message(db, conversation_id, "user", turn_text, std::nullopt,
                                     std::nullopt, std::nullopt));
    TRY(database::ai::touch_conversation(db, conversation_id));

    const auto history =
        retain_history_messages(TRY(database::ai::list_ai_messages(db, conversation_id)));
    std::optional<std::string> preset;
    // A preset that cannot be read is left out and the turn goes on, unlike the steps wrapped in
    // TRY.
    if (auto p = database::ai::get_preset_prompt(db, conversation_id)) preset = std::move(*p);
    const std::string system = compose_system_prompt(attached, retrieval.text, preset);

    const StreamSink sink = chat_stream_sink(events, conversation_id);
    std::optional<StreamReply> reply;
    Json request_messages;
    std::optional<std::string> last_overflow;
    // A pass ends in one of three ways: a reply leaves the loop, an overflow moves on to the
    // shorter history, any other failure ends the turn. A user stop comes back from
    // stream_chat_answer as a success, so it is not retried.
    for (std::uint32_t h : kHistoryLengths) {
        Json messages = build_chat_messages(system, history, h);
        vl_core::log::info(kLogTarget, "AI Request: model={}, messages={}, max_history={}",
                           model.model_id, messages.size(), h);
        auto result = stream_chat_answer(model, messages, cancel, sink);
        if (result) {
            reply = std::move(*result);
            // Keeps the list that was accepted, so continuations build on that history length and
            // not on one that overflowed.
            request_messages = std::move(messages);
            break;
        }
        const std::string text = result.error().error.display();
        if (is_overflow(text)) {
            vl_core::log::warn(kLogTarget, "API 请求失败(max_history={}), 尝试减少历史: {}", h,
                               text);
            last_overflow = text;
            continue;
        }
        return std::unexpected(
            finish_failed_turn(db, conversation_id, {}, {}, start, text,
                               citations::strip_refs_comment(result.error().partial_text)));
    }
    // Without a reply here, all three lengths overflowed and last_overflow holds the text of the
    // attempt with 4. The fallback text would matter only with an empty table of lengths.
    if (!reply) {
        return std::unexpected(finish_failed_turn(db, conversation_id, {}, {}, start,
                                                  last_overflow.value_or("AI 请求失败"), ""));
    }

    std::string answer = std::move(reply->text);
    const std::uint32_t continued =
        continue_cut_answer(model, request_messages, answer, reply->cut_by_length, cancel, sink);

    // Read after the continuations, so a stop during one of them counts too, and read once, so the
    // references and end_reason agree.
    const bool stopped = cancel.cancelled();
    // Has to run before the strip, because the cited numbers sit in the refs comment that is taken
    // out there.
    const auto references = collect_references(answer, retrieval.note_ids, stopped);
    const std::string stored = citations::strip_refs_comment(answer);

    database::ai::TurnMeta meta;
    meta.end_reason = stopped ? "stopped" : "done";
    meta.duration_ms = turn_duration_ms(start);
    meta.auto_continued = continued;
    TRY(database::ai::save_assistant_message(db, conversation_id, stored,
                                             references_json(references), {}, meta));

    // The answer is already stored, so a title that cannot be set does not fail the turn.
    const std::string title = derive_conversation_title(turn_text);
    if (!title.empty()) (void)database::ai::set_title_if_default(db, conversation_id, title);
    // Sent after the save, so a listener that reloads the conversation can find the stored answer.
    emit_ai_done(events, conversation_id);
    return {};
}

}  // namespace velmora::services::ai
