// Where note images live: the images folder of the asset tree.
#pragma once

#include <filesystem>

#include "error.h"

namespace velmora::services::image {

// <data_dir>/vl_assets/images; path arithmetic only, never fails.
std::filesystem::path images_dir(const std::filesystem::path& data_dir);

// Creates the images folder with its parents and returns it.
Result<std::filesystem::path> ensure_images_dir(const std::filesystem::path& data_dir);

}  // namespace velmora::services::image
