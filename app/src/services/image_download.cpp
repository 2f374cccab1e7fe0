#include "services/image_download.h"

namespace velmora::services::image_download {

std::expected<FetchedImage, std::string> fetch_image_bytes(std::string_view url,
                                                           const std::optional<std::string>&,
                                                           AddressPolicy) {
    return std::unexpected("请求失败: 尚不能下载 " + std::string(url));
}

}  // namespace velmora::services::image_download
