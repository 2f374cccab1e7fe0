// The assistant commands around writing: streamed writing assistance and its
// cancel, the suggestion of an instruction for a selection, and pinning,
// exporting and forking chat conversations.
#include <random>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/ai_assist/conversation_tools.h"
#include "services/ai_assist/suggest.h"
#include "services/ai_assist/write_assist.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace assist = services::ai_assist;

CommandResult ai_write_assist(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    assist::WriteAssistRequest request;
    // The action is passed on as plain text; no list of allowed actions is checked here.
    request.action = TRY(arg_text(inv, "action"));
    request.selected_text = TRY(arg_text(inv, "selectedText"));
    request.context = TRY(opt_text(inv, "context"));
    // Gets the registry, through which cancel_ai_write_assist can reach the run, and the event
    // sink for its output. The command's own answer is therefore just null, and the text does not
    // come back through it.
    TRY(assist::run_write_assist(*st->db, st->generations, inv.events, request));
    return Json(nullptr);
}

CommandResult cancel_ai_write_assist(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Only the registry is passed: the caller names no conversation or run to cancel.
    TRY(assist::cancel_write_assist(st->generations));
    return Json(nullptr);
}

CommandResult ai_suggest_prompt(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    assist::SuggestRequest request;
    request.selected_text = TRY(arg_text(inv, "selectedText"));
    request.context = TRY(opt_text(inv, "context"));
    // A fresh seed per call, so asking again can give another suggestion.
    thread_local std::mt19937 seeds{std::random_device{}()};
    // The generator is seeded once per thread, and each call draws its next number. The cast loses
    // nothing: mt19937 yields 32-bit values, though its result type may be wider.
    return TRY(assist::suggest_prompt(*st->db, request, static_cast<std::uint32_t>(seeds())));
}

CommandResult set_ai_conversation_pinned(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    auto pinned = TRY(arg_bool(inv, "pinned"));
    TRY(assist::set_conversation_pinned(*st->db, id, pinned));
    return Json(nullptr);
}

// Answers with the Markdown text itself; this command writes no file.
CommandResult get_ai_conversation_markdown(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    return TRY(assist::conversation_markdown(*st->db, id));
}

CommandResult fork_ai_conversation(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    // upToMessageId is optional, and when missing the fork call receives an empty optional. The
    // answer is the conversation that call returns, in the same JSON form the chat commands use.
    auto up_to = TRY(opt_int(inv, "upToMessageId"));
    return database::ai::to_json(TRY(assist::fork_conversation(*st->db, id, up_to)));
}

}  // namespace

// The cancel is the one Sync entry; it only signals through the registry, while the others use the
// database or the model.
void register_ai_write_commands(std::vector<CommandEntry>& table) {
    table.push_back({"ai_write_assist", Mode::Async, ai_write_assist});
    table.push_back({"cancel_ai_write_assist", Mode::Sync, cancel_ai_write_assist});
    table.push_back({"ai_suggest_prompt", Mode::Async, ai_suggest_prompt});
    table.push_back({"set_ai_conversation_pinned", Mode::Async, set_ai_conversation_pinned});
    table.push_back({"get_ai_conversation_markdown", Mode::Async, get_ai_conversation_markdown});
    table.push_back({"fork_ai_conversation", Mode::Async, fork_ai_conversation});
}

}  // namespace velmora::commands
