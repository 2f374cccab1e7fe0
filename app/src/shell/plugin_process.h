// The process plugin: "exit" (with an optional exit code, 0 by default) and
// "restart" (the program again with its original arguments).
#pragma once

#include "shell/plugin.h"

namespace velmora::shell {

class ProcessPlugin : public Plugin {
  public:
    std::string_view name() const override { return "process"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
