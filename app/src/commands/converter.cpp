#include "commands/registry.h"

namespace velmora::commands {

void register_converter_commands(std::vector<CommandEntry>&) {}

}  // namespace velmora::commands
