// The chat turn command: one message of a conversation, with its attached
// files, answered by the conversation's model, with tools when the UI asks
// for them. It registers the turn's cancel flag for the conversation, runs
// the turn on the blocking pool and answers once the whole turn has ended;
// what the user sees of the answer arrives as chat events.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/ai/chat_turn.h"
#include "services/ai/message_attachments.h"
#include "services/ai/tool_turn.h"
#include "state/app_state.h"
#include "state/generation_registry.h"

namespace velmora::commands {

namespace {

CommandResult send_ai_message(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto conversation_id = TRY(arg_int(inv, "conversationId"));
    const auto message = TRY(arg_text(inv, "message"));
    const auto use_rag = TRY(arg_bool(inv, "useRag"));
    const auto use_skills = TRY(arg_bool(inv, "useSkills"));
    const auto raw = TRY(opt_value(inv, "attachments"));
    auto attachments = services::ai::deserialize_attachment_list(raw ? &*raw : nullptr);
    if (!attachments) return std::unexpected(invalid_args(inv, "attachments", attachments.error()));

    const std::string turn_text = services::ai::build_turn_text(message, *attachments);
    // The flag leaves the registry with the ticket, however the turn ends.
    state::GenerationTicket ticket(st->generations, conversation_id);
    if (!ticket.flag()) return std::unexpected(ticket.flag().error());
    const state::CancelFlag& flag = **ticket.flag();
    // The tool turn itself sends Ollama models down the plain road; useRag
    // has no say there.
    auto outcome = use_skills ? services::ai::run_chat_turn_with_tools(
                                    st, inv.events, *st->db, conversation_id, turn_text, flag)
                              : services::ai::run_chat_turn(inv.events, *st->db, conversation_id,
                                                            turn_text, use_rag, flag);
    if (!outcome) return std::unexpected(outcome.error());
    return Json(nullptr);
}

}  // namespace

void register_ai_turn_commands(std::vector<CommandEntry>& table) {
    table.push_back({"send_ai_message", Mode::Async, send_ai_message});
}

}  // namespace velmora::commands
