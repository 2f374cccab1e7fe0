#include "commands/registry.h"

namespace velmora::commands {

void register_text_import_commands(std::vector<CommandEntry>&) {}

}  // namespace velmora::commands
