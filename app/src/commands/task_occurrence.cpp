#include "commands/registry.h"

namespace velmora::commands {

void register_task_occurrence_commands(std::vector<CommandEntry>& table) {
    (void)table;
}

}  // namespace velmora::commands
