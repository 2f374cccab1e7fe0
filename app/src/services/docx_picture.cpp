// Pictures of the .docx writer: image bytes of the kinds a note may hold,
// turned into the PNG that every reader of the package shows. The kind is
// told from the signature before a decoder sees the bytes, so text, SVG or
// noise never reaches a decoder that guesses (stb_image would take almost
// anything for a TGA file), and the declared size is checked first so a
// small file cannot claim gigabytes of pixels.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "services/docx.h"

namespace velmora::services::docx {
namespace {

enum class ImageKind { Unknown, Png, Jpeg, Gif, Bmp, WebP };

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view sig) {
    return bytes.size() >= offset + sig.size() &&
           std::memcmp(bytes.data() + offset, sig.data(), sig.size()) == 0;
}

ImageKind sniff(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return ImageKind::Png;
    if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return ImageKind::Jpeg;
    if (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")) return ImageKind::Gif;
    if (starts_with(bytes, 0, "BM")) return ImageKind::Bmp;
    if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return ImageKind::WebP;
    return ImageKind::Unknown;
}

std::unexpected<std::string> too_large(std::uint64_t width, std::uint64_t height) {
    return std::unexpected("图片过大: " + std::to_string(width) + " × " + std::to_string(height) +
                           " 像素，超过 1 亿像素");
}

std::unexpected<std::string> undecodable() {
    return std::unexpected(std::string("图片无法解码"));
}

void append_to_string(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
}

std::expected<std::string, std::string> encode_png(const std::uint8_t* pixels, int width,
                                                   int height, int channels) {
    std::string png;
    if (stbi_write_png_to_func(append_to_string, &png, width, height, channels, pixels,
                               width * channels) == 0 ||
        png.empty()) {
        return std::unexpected(std::string("图片转换为 PNG 失败"));
    }
    return png;
}

std::expected<std::string, std::string> webp_to_png(std::span<const std::uint8_t> bytes) {
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || width <= 0 || height <= 0) {
        return undecodable();
    }
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
        kMaxPicturePixels) {
        return too_large(width, height);
    }
    std::unique_ptr<std::uint8_t, decltype(&WebPFree)> pixels(
        WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height), WebPFree);
    if (!pixels) return undecodable();
    return encode_png(pixels.get(), width, height, 4);
}

// PNG, JPEG, GIF (its first frame) and BMP through stb_image. A PNG that
// decodes is kept byte for byte: re-encoding would only cost time.
std::expected<std::string, std::string> stb_to_png(std::span<const std::uint8_t> bytes,
                                                   ImageKind kind) {
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) || width <= 0 ||
        height <= 0) {
        return undecodable();
    }
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
        kMaxPicturePixels) {
        return too_large(width, height);
    }
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 0),
        stbi_image_free);
    if (!pixels || channels < 1 || channels > 4) return undecodable();
    if (kind == ImageKind::Png) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return encode_png(pixels.get(), width, height, channels);
}

}  // namespace

std::expected<Picture, std::string> picture_from_bytes(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t width_emu,
                                                       std::uint64_t height_emu) {
    // stb_image takes the length as an int.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("图片文件过大"));
    }
    const ImageKind kind = sniff(bytes);
    std::expected<std::string, std::string> png;
    switch (kind) {
        case ImageKind::Unknown:
            return std::unexpected(std::string("不支持的图片格式"));
        case ImageKind::WebP:
            png = webp_to_png(bytes);
            break;
        default:
            png = stb_to_png(bytes, kind);
            break;
    }
    if (!png) return std::unexpected(png.error());
    return Picture{std::move(*png), width_emu, height_emu};
}

}  // namespace velmora::services::docx
