// The chat tools' command: the UI's answer to an import the model asked for.
// It only hands the outcome to the waiting turn; it emits no event.
#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "services/ai/import_request.h"

namespace velmora::commands {

namespace {

using services::ai_import::ImportOutcome;

// Every field may be missing; other keys are ignored.
records::Decoded<ImportOutcome> decode_outcome(const records::RawJson& v) {
    using namespace records;
    RecordReader record(
        v, "ImportOutcome",
        {"status", "imported", "duplicated", "skipped", "noteIds", "errors", "message"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    auto text_list = [](const RawJson& j) { return decode_list(j, decode_string); };
    auto id_list = [](const RawJson& j) { return decode_list(j, decode_i64); };
    ImportOutcome out;
    if (const RawJson* f = record.field(0)) out.status = TRY(decode_string(*f));
    if (const RawJson* f = record.field(1)) out.imported = TRY(decode_u32(*f));
    if (const RawJson* f = record.field(2)) out.duplicated = TRY(decode_u32(*f));
    if (const RawJson* f = record.field(3)) out.skipped = TRY(decode_u32(*f));
    if (const RawJson* f = record.field(4)) out.note_ids = TRY(id_list(*f));
    if (const RawJson* f = record.field(5)) out.errors = TRY(text_list(*f));
    out.message = TRY(optional_field(record, 6, decode_string));
    return out;
}

CommandResult ai_resolve_import(Invocation& inv) {
    const auto request_id = TRY(arg_text(inv, "requestId"));
    auto outcome = TRY(records::read_record_arg<ImportOutcome>(inv, "outcome", decode_outcome));
    services::ai_import::resolve_import(request_id, std::move(outcome));
    return Json(nullptr);
}

}  // namespace

void register_ai_tool_commands(std::vector<CommandEntry>& table) {
    table.push_back({"ai_resolve_import", Mode::Sync, ai_resolve_import});
}

}  // namespace velmora::commands
