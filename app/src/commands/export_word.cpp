#include "commands/dispatcher.h"
#include "commands/registry.h"

namespace velmora::commands {

void register_export_word_commands(std::vector<CommandEntry>&) {}

}  // namespace velmora::commands
