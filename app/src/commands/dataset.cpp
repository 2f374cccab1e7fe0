#include "commands/registry.h"

namespace velmora::commands {

void register_dataset_commands(std::vector<CommandEntry>&) {}

}  // namespace velmora::commands
