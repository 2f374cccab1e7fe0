// The sync backend commands: list, read, create, replace the settings of and
// delete the rows of `sync_backends`. Every write seals the configuration's
// secret; an update keeps a stored secret the UI left out of `configJson`.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "database/sync_v1_backends.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace db_sync = database::sync_v1;
using namespace records;

// The value is decoded as a string first, so one that is not text fails with decode_string's own
// error. A text that parse_kind does not know, `ftp` say, answers "unknown variant `ftp`, expected
// one of ...". The names in that message are written out by hand, so a new kind has to be added
// here as well as in parse_kind.
Decoded<db_sync::BackendKind> decode_kind(const RawJson& v) {
    auto text = TRY(decode_string(v));
    if (auto kind = db_sync::parse_kind(text)) return *kind;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `local`, `webdav`, `s3`, `lan`", text));
}

Decoded<db_sync::SyncBackendInput> backend_input_from_json(const RawJson& value) {
    // The numbers passed to the field readers below are positions in this list: 0 is `kind`, 5 is
    // `syncIntervalMin`. A name that moves here must have its number moved with it.
    RecordReader record(value, "SyncBackendInput",
                        {"kind", "name", "configJson", "enabled", "autoSync", "syncIntervalMin"});
    // The shape is checked before a field is read, so a malformed record is reported ahead of a
    // bad field.
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_sync::SyncBackendInput input;
    // Fields are decoded in list order and the first failure returns, so a bad `kind` hides a
    // missing `name`.
    input.kind = TRY(required_field<db_sync::BackendKind>(record, 0, decode_kind));
    input.name = TRY(required_field<std::string>(record, 1, decode_string));
    input.config_json = TRY(required_field<std::string>(record, 2, decode_string));
    input.enabled = TRY(optional_field(record, 3, decode_bool));
    input.auto_sync = TRY(optional_field(record, 4, decode_bool));
    input.sync_interval_min = TRY(optional_field(record, 5, decode_i64));
    return input;
}

CommandResult list_backends(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (const auto& backend : TRY(db_sync::list_backends(*st->db)))
        out.push_back(db_sync::to_json(backend));
    return out;
}

CommandResult get_backend(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto backend = TRY(db_sync::get_backend(*st->db, id));
    // A lookup that finds no backend is not an error here; it answers null. Only a failed query
    // takes the error path, through the TRY above.
    return backend ? db_sync::to_json(*backend) : Json(nullptr);
}

CommandResult create_backend(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The whole input is decoded before the database is called, so a rejected field leaves nothing
    // written.
    auto input = TRY(read_record_arg(inv, "input", backend_input_from_json));
    return Json(TRY(db_sync::insert_backend(*st->db, input)));
}

CommandResult update_backend(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto input = TRY(read_record_arg(inv, "input", backend_input_from_json));
    TRY(db_sync::update_backend(*st->db, id, input));
    return Json(nullptr);
}

CommandResult delete_backend(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // What the database call returns goes out as the answer, as in create_backend, while
    // update_backend drops it and answers null.
    return Json(TRY(db_sync::delete_backend(*st->db, id)));
}

}  // namespace

void register_sync_v1_commands(std::vector<CommandEntry>& table) {
    table.push_back({"sync_v1_list_backends", Mode::Async, list_backends});
    table.push_back({"sync_v1_get_backend", Mode::Async, get_backend});
    table.push_back({"sync_v1_create_backend", Mode::Async, create_backend});
    table.push_back({"sync_v1_update_backend", Mode::Async, update_backend});
    table.push_back({"sync_v1_delete_backend", Mode::Async, delete_backend});
}

}  // namespace velmora::commands
