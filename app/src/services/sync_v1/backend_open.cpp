#include "services/sync_v1/backend_open.h"

#include <fmt/format.h>

#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/backend_s3.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/webdav/client.h"

namespace velmora::services::sync_v1::backend {

namespace db = database::sync_v1;

namespace {

struct Opener {
    Result<std::unique_ptr<Backend>> operator()(const db::LocalConfig& local) const {
        return std::make_unique<LocalBackend>(local.path);
    }
    // Makes no request: a wrong address or password shows at the first
    // operation of the run.
    Result<std::unique_ptr<Backend>> operator()(const db::WebdavConfig& dav) const {
        return std::make_unique<WebDavBackend>(
            webdav::WebDavClient(dav.url, dav.username, dav.password));
    }
    // The endpoint and bucket checks ("S3 endpoint 无效: {}", "S3 bucket
    // 初始化失败: {}"), the empty region and the prefix's slashes are the
    // backend's own rules; it signs through the shared HTTP client.
    Result<std::unique_ptr<Backend>> operator()(const db::S3Config& s3) const {
        S3Config config;
        config.endpoint = s3.endpoint;
        config.bucket = s3.bucket;
        config.access_key = s3.access_key;
        config.secret_key = s3.secret_key;
        config.region = s3.region;
        config.prefix = s3.prefix;
        auto opened = S3Backend::open(config);
        if (!opened) return fail(std::move(opened.error()));
        return std::unique_ptr<Backend>(std::move(*opened));
    }
    // The LAN transport is not part of this build yet.
    Result<std::unique_ptr<Backend>> operator()(const db::LanConfig&) const {
        return fail(AppError::custom(fmt::format("此版本尚不支持 {} 同步后端", "lan")));
    }
};

}  // namespace

Result<std::unique_ptr<Backend>> open_backend(const db::BackendConfig& config) {
    return std::visit(Opener{}, config);
}

}  // namespace velmora::services::sync_v1::backend
