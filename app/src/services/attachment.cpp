#include "services/attachment.h"

#include <system_error>

namespace velmora::services::attachment {

Result<std::filesystem::path> ensure_attachments_dir(const std::filesystem::path& data_dir) {
    auto dir = data_dir / "vl_assets" / "attachments";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec));
    return dir;
}

}  // namespace velmora::services::attachment
