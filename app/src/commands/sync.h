// Settings helpers of the sync commands that other commands share.
#pragma once

#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::commands::sync {

// Removes the settings row of `key`; true when a row was removed.
Result<bool> delete_config_key(database::DbHandle& db, std::string_view key);

}  // namespace velmora::commands::sync
