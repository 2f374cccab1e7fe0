#include "commands/registry.h"

namespace velmora::commands {

void register_web_clip_commands(std::vector<CommandEntry>&) {}

}  // namespace velmora::commands
