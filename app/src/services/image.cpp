#include "services/image.h"

#include <system_error>

namespace velmora::services::image {

std::filesystem::path images_dir(const std::filesystem::path& data_dir) {
    return data_dir / "vl_assets" / "images";
}

Result<std::filesystem::path> ensure_images_dir(const std::filesystem::path& data_dir) {
    auto dir = images_dir(data_dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec));
    return dir;
}

}  // namespace velmora::services::image
