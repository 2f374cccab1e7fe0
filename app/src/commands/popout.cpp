// The pop-out window commands: a note, or its mind map, in a window of its own.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/popout_window.h"
#include "state/window_shell.h"

namespace velmora::commands {

namespace {

namespace popout = services::popout_window;

// Without a shell behind the call (a program run without windows) the
// command fails the way a refused creation does.
constexpr std::string_view kNoShell = "窗口外壳未就绪";

using Open = Result<void> (*)(state::WindowShell&, std::int64_t);

CommandResult open_window(Invocation& inv, Open open, std::string_view failure_prefix) {
    auto note_id = TRY(arg_int(inv, "noteId"));
    std::shared_ptr<state::WindowShell> shell;
    if (inv.states != nullptr) shell = inv.states->try_get<state::WindowShell>();
    if (!shell) return std::unexpected(CommandError(fmt::format("{}{}", failure_prefix, kNoShell)));
    TRY(open(*shell, note_id));
    return Json(nullptr);
}

CommandResult open_note_in_new_window(Invocation& inv) {
    return open_window(inv, popout::open_note_in_new_window, "pop-out 窗口创建失败: ");
}

CommandResult open_mindmap_in_new_window(Invocation& inv) {
    return open_window(inv, popout::open_mindmap_in_new_window, "思维导图 pop-out 窗口创建失败: ");
}

}  // namespace

void register_popout_commands(std::vector<CommandEntry>& table) {
    table.push_back({"open_note_in_new_window", Mode::Async, open_note_in_new_window});
    table.push_back({"open_mindmap_in_new_window", Mode::Async, open_mindmap_in_new_window});
}

}  // namespace velmora::commands
