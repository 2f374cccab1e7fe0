// Images as the pages and the other plugins pass them: 8-bit RGBA pixels
// (not premultiplied, rows top to bottom) with their size, held in the
// resource table. The "image" plugin creates them from raw RGBA, from the
// bytes of an image file or from a file path, and reads them back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "shell/plugin.h"
#include "shell/resources.h"

namespace velmora::shell {

class Image : public Resource {
  public:
    // Refused when the pixel count does not fit the size.
    static std::expected<std::shared_ptr<Image>, std::string> from_rgba(
        std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
    // PNG, JPEG, ICO and the other formats the image loader knows.
    static std::expected<std::shared_ptr<Image>, std::string> decode(
        std::span<const std::uint8_t> encoded);
    static std::expected<std::shared_ptr<Image>, std::string> load(
        const std::filesystem::path& path);

    const std::vector<std::uint8_t>& rgba() const { return rgba_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Writes the image as a PNG file.
    std::expected<void, std::string> save_png(const std::filesystem::path& path) const;

  private:
    Image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
        : rgba_(std::move(rgba)), width_(width), height_(height) {}
    std::vector<std::uint8_t> rgba_;
    std::uint32_t width_, height_;
};

// An image argument in any of the forms the pages send: a resource id of an
// image, an array of the bytes of an image file, a file path, or an object
// {rgba, width, height}.
std::expected<std::shared_ptr<Image>, std::string> image_from_arg(const nlohmann::json& value);

class ImagePlugin : public Plugin {
  public:
    std::string_view name() const override { return "image"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
