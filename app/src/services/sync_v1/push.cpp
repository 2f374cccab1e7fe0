#include "services/sync_v1/push.h"

namespace velmora::services::sync_v1::push {

Result<SyncPushResult> push(const PushContext& ctx) {
    (void)ctx;
    return std::unexpected(AppError::custom("推送尚未实现"));
}

}  // namespace velmora::services::sync_v1::push
