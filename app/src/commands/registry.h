// Registration functions of the command areas: each appends its entries,
// one line per command, to the table the dispatcher is built from.
#pragma once

#include <vector>

#include "commands/dispatcher.h"

namespace velmora::commands {

void register_config_commands(std::vector<CommandEntry>& table);  // settings, text health
void register_vault_commands(std::vector<CommandEntry>& table);
void register_system_commands(std::vector<CommandEntry>& table);  // greeting, files, paths
void register_import_commands(std::vector<CommandEntry>& table);  // the launch file
void register_notes_commands(std::vector<CommandEntry>& table);  // notes, lists, dashboard
void register_notes_search_commands(std::vector<CommandEntry>& table);  // search, dataview
void register_links_commands(std::vector<CommandEntry>& table);  // wiki links, graph, note images
void register_daily_commands(std::vector<CommandEntry>& table);  // daily notes, quick capture

}  // namespace velmora::commands
