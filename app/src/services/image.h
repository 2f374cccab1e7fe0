// Where note images live (the images folder of the asset tree) and the MIME
// type of an image file by its name.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace velmora::services::image {

// <data_dir>/vl_assets/images; path arithmetic only, never fails.
std::filesystem::path images_dir(const std::filesystem::path& data_dir);

// Creates the images folder with its parents and returns it.
Result<std::filesystem::path> ensure_images_dir(const std::filesystem::path& data_dir);

// The MIME type of an image by its path's extension in lower case: png,
// jpg/jpeg, gif, webp, svg and bmp; application/octet-stream for any other
// extension or none.
std::string_view image_mime_for_path(const std::filesystem::path& path);

}  // namespace velmora::services::image
