/*
 * Derives the image folder from a data directory, creates it on request, and maps image file names
 * to MIME types. The type comes from the name alone; no file is opened and nothing is kept between
 * calls.
 */
#include "services/image.h"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "services/attachment.h"
#include "util/private_files.h"
#include "vl_core/text.h"

namespace velmora::services::image {

std::filesystem::path images_dir(const std::filesystem::path& data_dir) {
    return data_dir / "vl_assets" / "images";
}

Result<std::filesystem::path> ensure_images_dir(const std::filesystem::path& data_dir) {
    auto dir = images_dir(data_dir);
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return fail(AppError::io(ec));
    return dir;
}

std::string_view image_mime_for_path(const std::filesystem::path& path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kImageMimeTypes{{
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"},
    }};
    std::string name = path.filename().string();
    auto extension = attachment::split_extension(name).extension;
    if (!extension) return "application/octet-stream";
    // The table's keys are lower case and compared exactly, so the extension is lowered first:
    // "Photo.JPG" looks up "jpg" and gives image/jpeg. The views returned refer to string literals
    // and stay valid after the call.
    std::string lower = vl_core::to_lower(*extension);
    for (const auto& [ext, mime] : kImageMimeTypes)
        if (ext == lower) return mime;
    return "application/octet-stream";
}

}  // namespace velmora::services::image
