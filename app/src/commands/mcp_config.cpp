// The table entries of the MCP settings page: tool settings, desktop client
// registration, plugins and the set-up texts.
#include "commands/mcp_config.h"

#include "commands/registry.h"

namespace velmora::commands {

void register_mcp_config_commands(std::vector<CommandEntry>& table) {
    mcp::add_settings_commands(table);
    mcp::add_client_commands(table);
    mcp::add_guide_commands(table);
    mcp::add_plugin_commands(table);
}

}  // namespace velmora::commands
