// The desktop clipboard as the display-free code fills it with an image: the
// bytes of an image file (PNG, JPEG, GIF, WebP, BMP and what else the
// desktop's image loader reads) are decoded and put on the CLIPBOARD
// selection. The shell implements it on its main thread; tests record what
// was put. It is registered with the shared states beside the window shell.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velmora::state {

class ImageClipboard {
  public:
    virtual ~ImageClipboard() = default;

    // Puts the image on the clipboard and waits until it is there; the
    // failure text (Chinese, shown to the user) when the bytes do not decode
    // as an image or the clipboard cannot be reached.
    virtual std::expected<void, std::string> put_image(std::span<const std::uint8_t> encoded) = 0;
};

}  // namespace velmora::state
