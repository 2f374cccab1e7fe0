// The size of a picture in a Word document: its pixel size read from the
// file's header alone (no decoding), and the extent in EMU it is shown at.
#include <cstdlib>

#include "services/export_word.h"

namespace velmora::services::export_word {

namespace {

constexpr std::uint64_t kEmuPerPixel = 9525;
// 566 × 9525 is 5391150 EMU and still fits the 5400000 of the page; 567 × 9525 is 5400675 and does
// not.
constexpr std::uint32_t kWidePixels = 567;                     // from here on: 15 cm wide
constexpr std::uint64_t kPageWidthEmu = 5'400'000;             // 15 cm
constexpr std::uint64_t kScaledHeightFactor = 51'435'000'000;  // kPageWidthEmu × 9525
constexpr std::uint64_t kMaxHeightEmu = 8'640'000;             // 24 cm
constexpr ExtentEmu kUnknownExtent{4'000'000, 3'000'000};

using Bytes = std::span<const std::uint8_t>;

// Checks the length as well, so a cut file is a plain mismatch. The cast matters for bytes such as
// 0x89, which a signed char would hold as a negative number.
bool has_at(Bytes b, std::size_t at, std::string_view what) {
    if (b.size() < at + what.size()) return false;
    for (std::size_t i = 0; i < what.size(); ++i)
        if (b[at + i] != static_cast<std::uint8_t>(what[i])) return false;
    return true;
}

// The readers from here to le32_signed check no bounds; callers make sure that the bytes are
// there.
std::uint32_t be16(Bytes b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be32(Bytes b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint32_t le16(Bytes b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t le24(Bytes b, std::size_t at) {
    return le16(b, at) | (std::uint32_t{b[at + 2]} << 16);
}
std::int32_t le32_signed(Bytes b, std::size_t at) {
    return static_cast<std::int32_t>(le24(b, at) | (std::uint32_t{b[at + 3]} << 24));
}

// C4, C8 and CC lie in the range but start no frame, so they carry no picture size.
bool is_start_of_frame(std::uint8_t m) {
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
           (m >= 0xCD && m <= 0xCF);
}

// Starts behind the two-byte start marker and hops from segment to segment until a frame header
// gives the size. Other segments are skipped by their length, so a preview embedded in one of them
// is not mistaken for the picture itself.
std::optional<PixelSize> jpeg_size(Bytes b) {
    std::size_t pos = 2;
    while (pos + 1 < b.size() && b[pos] == 0xFF) {
        std::size_t m = pos + 1;
        while (m < b.size() && b[m] == 0xFF) ++m;  // fill bytes
        if (m >= b.size()) return std::nullopt;
        const std::uint8_t marker = b[m];
        if ((marker >= 0xD0 && marker <= 0xD9) || marker == 0x01) {
            pos = m + 1;  // stands alone
            continue;
        }
        if (is_start_of_frame(marker)) {
            if (b.size() < m + 8) return std::nullopt;
            // The marker at m is followed by two bytes of length and one of precision, then height
            // before width.
            return PixelSize{be16(b, m + 6), be16(b, m + 4)};
        }
        if (b.size() < m + 3) return std::nullopt;
        const std::uint32_t length = be16(b, m + 1);
        if (length < 2) return std::nullopt;
        // The length counts its own two bytes but not the marker, so a length of 16 moves on to m
        // + 17.
        pos = m + 1 + length;
    }
    return std::nullopt;
}

std::optional<PixelSize> webp_size(Bytes b) {
    if (has_at(b, 12, "VP8 ")) return PixelSize{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    if (has_at(b, 12, "VP8L")) {
        if (b[20] != 0x2F) return std::nullopt;
        // Both sides are stored less one in 14 bits each: the bytes 1F C3 95 00 give 1 + 31 + 3 ×
        // 256 = 800 wide and 1 + 3 + 149 × 4 = 600 high.
        const std::uint32_t width = 1 + (b[21] + (b[22] & 0x3Fu) * 256);
        const std::uint32_t height = 1 + (b[22] >> 6) + b[23] * 4u + (b[24] & 0x0Fu) * 1024;
        return PixelSize{width, height};
    }
    if (has_at(b, 12, "VP8X")) return PixelSize{1 + le24(b, 24), 1 + le24(b, 27)};
    return std::nullopt;
}

}  // namespace

std::optional<PixelSize> image_pixel_size(Bytes b) {
    if (b.size() < 12) return std::nullopt;
    if (has_at(b, 0, "\x89PNG\r\n\x1a\n")) {
        if (b.size() < 24 || !has_at(b, 12, "IHDR")) return std::nullopt;
        return PixelSize{be32(b, 16), be32(b, 20)};
    }
    if (has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a")) return PixelSize{le16(b, 6), le16(b, 8)};
    if (has_at(b, 0, "BM")) {
        if (b.size() < 26) return std::nullopt;
        // A negative width names no picture; a negative height is a
        // top-down one.
        const std::int64_t width = le32_signed(b, 18);
        // Widened to 64 bits first, as the absolute value of the smallest 32-bit number does not
        // fit in 32 signed bits.
        const std::int64_t height = std::llabs(std::int64_t{le32_signed(b, 22)});
        return PixelSize{width > 0 ? static_cast<std::uint32_t>(width) : 0,
                         static_cast<std::uint32_t>(height)};
    }
    if (has_at(b, 0, "RIFF")) {
        if (b.size() < 30 || !has_at(b, 8, "WEBP")) return std::nullopt;
        return webp_size(b);
    }
    if (b[0] == 0xFF && b[1] == 0xD8) return jpeg_size(b);
    return std::nullopt;
}

ExtentEmu picture_extent(const std::optional<PixelSize>& pixels) {
    if (!pixels || pixels->width == 0 || pixels->height == 0) return kUnknownExtent;
    // Products in 128 bits: a header may claim up to 2^32 pixels a side,
    // whose products overflow 64 bits.
    using Wide = unsigned __int128;
    Wide width = Wide{pixels->width} * kEmuPerPixel;
    Wide height = Wide{pixels->height} * kEmuPerPixel;
    if (pixels->width >= kWidePixels) {
        width = kPageWidthEmu;
        height = Wide{pixels->height} * kScaledHeightFactor / (Wide{pixels->width} * kEmuPerPixel);
    }
    if (height > kMaxHeightEmu) {
        // Shrinks the width by the same ratio before the height is overwritten: 1000 × 2000 pixels
        // first gives 5400000 × 10800000, then 4320000 × 8640000.
        width = width * kMaxHeightEmu / height;
        height = kMaxHeightEmu;
    }
    return {static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
}

}  // namespace velmora::services::export_word
