#include "commands/registry.h"

namespace velmora::commands {

void register_task_read_commands(std::vector<CommandEntry>& table) {
    (void)table;
}

}  // namespace velmora::commands
