// The chat tools' command: the UI's answer to an import the model asked for.
// It only hands the outcome to the waiting turn; it emits no event.
#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "services/ai/import_request.h"

namespace velmora::commands {

namespace {

records::Decoded<services::ai_import::ImportOutcome> decode_outcome(const records::RawJson& v) {
    return services::ai_import::read_import_outcome(v);
}

CommandResult ai_resolve_import(Invocation& inv) {
    const auto request_id = TRY(arg_text(inv, "requestId"));
    auto outcome = TRY(records::read_record_arg<services::ai_import::ImportOutcome>(
        inv, "outcome", decode_outcome));
    services::ai_import::resolve_import(request_id, std::move(outcome));
    return Json(nullptr);
}

}  // namespace

void register_ai_tool_commands(std::vector<CommandEntry>& table) {
    table.push_back({"ai_resolve_import", Mode::Sync, ai_resolve_import});
}

}  // namespace velmora::commands
