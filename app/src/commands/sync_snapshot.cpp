// The commands of the snapshot backup's push side: push to WebDAV, export to
// a file, the stored passwords, the WebDAV browsing, the history and the
// scheduler's reload.
#include "commands/registry.h"

namespace velmora::commands {

void register_snapshot_backup_commands(std::vector<CommandEntry>&) {}

}  // namespace velmora::commands
