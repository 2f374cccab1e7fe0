// The MIME type of an image file by its name.
#include <gtest/gtest.h>

#include "services/image.h"

namespace {

TEST(ImageMime, ByTheLowerCasedExtensionOfTheLastComponent) {
    struct Case {
        const char* path;
        const char* mime;
    };
    const Case cases[] = {
        {"/a/photo.PNG", "image/png"},
        {"x.Jpeg", "image/jpeg"},
        {"x.jpg", "image/jpeg"},
        {"x.gif", "image/gif"},
        {"x.webp", "image/webp"},
        {"drawing.SVG", "image/svg+xml"},
        {"x.bmp", "image/bmp"},
        {"x.avif", "application/octet-stream"},
        {"archive.png.zip", "application/octet-stream"},
        {"/pics.png/readme", "application/octet-stream"},
        {".png", "application/octet-stream"},  // a hidden file without extension
        {"trailing.", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmora::services::image::image_mime_for_path(c.path), c.mime) << c.path;
}

}  // namespace
