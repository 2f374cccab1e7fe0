#include "commands/dispatcher.h"
#include "commands/registry.h"

namespace velmora::commands {

void register_export_html_commands(std::vector<CommandEntry>&) {}

}  // namespace velmora::commands
