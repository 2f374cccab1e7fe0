// The dataset commands: the tables of a note's spreadsheet or CSV
// attachment imported for exact queries, listed per attachment, their
// columns and a page of their rows. Each runs as a task on the blocking pool.
#include "services/dataset.h"

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace dataset = services::dataset;

// A missing or null "force" counts as false, but one of another type, such as "yes", fails the
// call. Each TRY returns the first error as the answer, so the import starts only once the state
// and both arguments have been read.
CommandResult import_attachment_datasets(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto rel = TRY(arg_text(inv, "rel"));
    auto force = TRY(opt_bool(inv, "force")).value_or(false);
    return dataset::to_json(
        TRY(dataset::import_attachment_datasets(*st->db, st->data_dir, rel, force)));
}

CommandResult list_attachment_datasets(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto rel = TRY(arg_text(inv, "rel"));
    auto source = dataset::source_path_of(rel);
    if (!source) return std::unexpected(CommandError(source.error()));
    // Starting from an explicit array makes an attachment without datasets answer [] and not null,
    // which a default-made Json would give.
    auto list = Json::array();
    for (const auto& d : TRY(dataset::list_source_datasets(*st->db, *source)))
        list.push_back(dataset::to_json(d));
    return list;
}

CommandResult get_dataset_schema(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "datasetId"));
    return dataset::to_json(TRY(database::datasets::load_dataset_with_fields(*st->db, id)));
}

CommandResult preview_dataset_rows(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "datasetId"));
    // Only an absent or null value takes the default here; a number the UI sends goes on to
    // preview_rows as it is.
    auto offset = TRY(opt_int(inv, "offset")).value_or(0);
    auto limit = TRY(opt_int(inv, "limit")).value_or(dataset::kDefaultPreviewRows);
    return dataset::to_json(TRY(dataset::preview_rows(*st->db, id, offset, limit)));
}

}  // namespace

// All four are Async, so their arguments are read inside the spawned task and a bad argument is
// reported from there.
void register_dataset_commands(std::vector<CommandEntry>& table) {
    table.push_back({"import_attachment_datasets", Mode::Async, import_attachment_datasets});
    table.push_back({"list_attachment_datasets", Mode::Async, list_attachment_datasets});
    table.push_back({"get_dataset_schema", Mode::Async, get_dataset_schema});
    table.push_back({"preview_dataset_rows", Mode::Async, preview_dataset_rows});
}

}  // namespace velmora::commands
