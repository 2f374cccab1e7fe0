// Opening the transport of a decoded backend configuration for one run or
// command: a local folder, a WebDAV folder or an S3 bucket (the LAN
// transport is refused in this build). Opening makes no request, so a
// store that is down or refuses the credentials fails at its first
// operation. The caller owns the transport and drops it when done.
#pragma once

#include <memory>

#include "database/sync_v1_backends.h"
#include "error.h"
#include "services/sync_v1/backend.h"

namespace velmora::services::sync_v1::backend {

Result<std::unique_ptr<Backend>> open_backend(const database::sync_v1::BackendConfig& config);

}  // namespace velmora::services::sync_v1::backend
