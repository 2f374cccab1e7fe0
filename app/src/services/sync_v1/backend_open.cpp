#include "services/sync_v1/backend_open.h"

#include <fmt/format.h>

#include "services/sync_v1/backend_local.h"

namespace velmora::services::sync_v1::backend {

namespace db = database::sync_v1;

Result<std::unique_ptr<Backend>> open_backend(const db::BackendConfig& config) {
    if (const auto* local = std::get_if<db::LocalConfig>(&config))
        return std::unique_ptr<Backend>(std::make_unique<LocalBackend>(local->path));
    // The network transports join here as they are built.
    std::string_view kind = std::holds_alternative<db::WebdavConfig>(config) ? "webdav"
                            : std::holds_alternative<db::S3Config>(config)   ? "s3"
                                                                             : "lan";
    return fail(AppError::custom(fmt::format("此版本尚不支持 {} 同步后端", kind)));
}

}  // namespace velmora::services::sync_v1::backend
