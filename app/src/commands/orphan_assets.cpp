// The orphan asset commands: the scan of note folders whose note is gone,
// and the removal of the folders the user picked from its answer. Both run
// on the blocking pool.
#include "services/orphan_assets.h"

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace orphans = services::orphan_assets;

CommandResult scan_orphan_assets(Invocation& inv) {
    auto* state = TRY(app_state(inv));
    return orphans::to_json(TRY(orphans::scan_orphan_assets(*state->db, state->data_dir)));
}

CommandResult clean_orphan_assets(Invocation& inv) {
    auto* state = TRY(app_state(inv));
    auto items = TRY(arg_text_list(inv, "items"));
    return orphans::to_json(TRY(orphans::clean_orphan_assets(*state->db, state->data_dir, items)));
}

}  // namespace

void register_orphan_asset_commands(std::vector<CommandEntry>& table) {
    table.push_back({"scan_orphan_assets", Mode::Async, scan_orphan_assets});
    table.push_back({"clean_orphan_assets", Mode::Async, clean_orphan_assets});
}

}  // namespace velmora::commands
