// The snapshot backup's stored passwords under the sync commands' name, as
// the automatic push names them; they are services/sync_passwords.h.
#pragma once

#include "services/sync_passwords.h"

namespace velmora::commands::sync {

using services::sync::kBackupPasswordKey;
using services::sync::kNoWebDavPassword;
using services::sync::load_backup_password;
using services::sync::load_webdav_password;
using services::sync::resolve_webdav_password;
using services::sync::save_backup_password;
using services::sync::save_webdav_password;
using services::sync::webdav_password_key;

}  // namespace velmora::commands::sync
