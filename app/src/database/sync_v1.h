// Stored configurations of the sync backends: their secrets are kept sealed
// inside the configuration JSON.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace velmora::database::sync_v1 {

// The configuration with the backend kind's secret field sealed ('webdav'
// password, 's3' secretKey, 'lan' token; other kinds have none) and the
// marker "_secretUnreadable" removed; member order is kept. Text that is not
// a JSON object comes back unchanged. A sealing failure is returned as it is;
// a failure to write the JSON again is a Custom error.
Result<std::string> encrypt_config_secrets(std::string_view kind, std::string_view config_json);

}  // namespace velmora::database::sync_v1
