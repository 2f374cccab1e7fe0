// The import commands built so far: handing the Markdown file named on the
// command line to the UI.
#include <optional>
#include <string>
#include <utility>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

// The UI asks once after its start: the launch file, taken out so that a
// reload of the page does not open it again; null when there is none.
CommandResult take_pending_open_md_path(Invocation& inv) {
    state::AppState* state = TRY(app_state(inv));
    auto pending = state->pending_open_path.lock();
    if (!pending) return std::unexpected(CommandError(AppError::poisoned_lock()));
    std::optional<std::string> path = std::exchange(**pending, std::nullopt);
    if (!path) return Json(nullptr);
    return Json(std::move(*path));
}

}  // namespace

void register_import_commands(std::vector<CommandEntry>& table) {
    table.push_back({"take_pending_open_md_path", Mode::Async, take_pending_open_md_path});
}

}  // namespace velmora::commands
