// The size of a picture in the Word export: pixel sizes from hand-made
// headers of every kind the export reads, and the extents they are shown at.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "services/export_word.h"

namespace {

namespace ew = velmora::services::export_word;
using Bytes = std::vector<std::uint8_t>;

// Takes a view rather than a C string, so callers that pass an explicit length keep the zero bytes
// inside a signature.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
// Grows `b` when the field ends past it, zero-filling any gap, so `at` may equal `b.size()` to
// append; a field inside the buffer is overwritten in place.
void put_be(Bytes& b, std::size_t at, std::uint64_t value, int width) {
    if (b.size() < at + width) b.resize(at + width);
    for (int i = 0; i < width; ++i)
        b[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}
void put_le(Bytes& b, std::size_t at, std::uint64_t value, int width) {
    if (b.size() < at + width) b.resize(at + width);
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The length 16 is spelled out because the chunk length holds zero bytes that would end a C
// string. The result is 24 bytes, ending with the last byte of the height.
Bytes png_header(std::uint32_t w, std::uint32_t h) {
    Bytes b = bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    put_be(b, 16, w, 4);
    put_be(b, 20, h, 4);
    return b;
}
Bytes gif_header(std::uint16_t w, std::uint16_t h) {
    Bytes b = bytes("GIF89a");
    put_le(b, 6, w, 2);
    put_le(b, 8, h, 2);
    b.resize(13);
    return b;
}
// A negative height marks rows stored top-down. The cast keeps its two's complement bits: -600 is
// written as A8 FD FF FF.
Bytes bmp_header(std::int32_t w, std::int32_t h) {
    Bytes b = bytes("BM");
    put_le(b, 18, static_cast<std::uint32_t>(w), 4);
    put_le(b, 22, static_cast<std::uint32_t>(h), 4);
    return b;
}
// `chunk` is the four-character chunk name at bytes 12 to 15. Thirty bytes reach just to the end
// of the size fields of the lossy and extended kinds; the tests fill those in.
Bytes webp_header(std::string_view chunk) {
    Bytes b = bytes(std::string_view("RIFF\x24\0\0\0WEBP", 12));
    auto c = bytes(chunk);
    b.insert(b.end(), c.begin(), c.end());
    b.resize(30);
    return b;
}

std::optional<ew::PixelSize> size_of(const Bytes& b) {
    return ew::image_pixel_size(b);
}

TEST(WordPictureSize, ReadsEveryKnownHeader) {
    Bytes lossy = webp_header("VP8 ");
    put_le(lossy, 26, 0xC000 | 640, 2);  // the top two bits are the scale, not the size
    put_le(lossy, 28, 0x4000 | 480, 2);

    Bytes lossless = webp_header("VP8L");
    // Lossless WebP packs width - 1 and height - 1 as 14 bits each, low bits first, across four
    // bytes. Here 999 (0x3E7) and 2999 (0xBB7) give E7 C3 ED 02; the C3 holds the top six bits of
    // the width and the low two of the height.
    const std::uint32_t w = 1000 - 1, h = 3000 - 1;
    lossless[20] = 0x2F;
    lossless[21] = w & 0xFF;
    lossless[22] = static_cast<std::uint8_t>(((w >> 8) & 0x3F) | ((h & 0x3) << 6));
    lossless[23] = (h >> 2) & 0xFF;
    lossless[24] = (h >> 10) & 0x0F;

    // Both sizes are stored minus one in 24 bits. 69999 is 0x1116F, so a reader that takes only
    // two bytes of the height fails here.
    Bytes extended = webp_header("VP8X");
    put_le(extended, 24, 4096 - 1, 3);
    put_le(extended, 27, 70000 - 1, 3);

    // Fill bytes before a marker and markers without a length (a restart
    // marker, TEM) before the frame header.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46,
                  0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xC2, 0x00, 0x11, 0x08};
    // `jpeg.size()` as the offset appends. The frame header has height before width, and the
    // unequal values expose a swap.
    put_be(jpeg, jpeg.size(), 768, 2);   // height
    put_be(jpeg, jpeg.size(), 1024, 2);  // width
    jpeg.push_back(0x03);

    struct Case {
        const char* name;
        Bytes header;
        std::uint32_t width, height;
    } cases[] = {
        {"png", png_header(566, 300), 566, 300},
        {"gif", gif_header(320, 200), 320, 200},
        {"bmp, top-down", bmp_header(800, -600), 800, 600},
        {"webp lossy", lossy, 640, 480},
        {"webp lossless", lossless, 1000, 3000},
        {"webp extended", extended, 4096, 70000},
        {"jpeg", jpeg, 1024, 768},
    };
    for (const auto& c : cases) {
        auto size = size_of(c.header);
        // ASSERT, since the lines below dereference `size`.
        ASSERT_TRUE(size.has_value()) << c.name;
        EXPECT_EQ(size->width, c.width) << c.name;
        EXPECT_EQ(size->height, c.height) << c.name;
    }
}

TEST(WordPictureSize, CutOrUnknownHeadersGiveNoSize) {
    static constexpr char kAvi[] = "RIFF\x24\0\0\0AVI LIST0123456789012345678";
    // 23 of 24 bytes: only the last byte of the height is gone.
    Bytes png_cut = png_header(10, 10);
    png_cut.resize(23);
    Bytes png_no_ihdr = png_header(10, 10);
    png_no_ihdr[12] = 'X';
    Bytes bmp_cut = bmp_header(10, 10);
    bmp_cut.resize(25);
    Bytes lossless_bad = webp_header("VP8L");
    // With 0x2F here the zeroed size bits would mean 1 × 1, so only this byte makes the header
    // invalid.
    lossless_bad[20] = 0x2E;
    // Ends after the height 0x0100; the two width bytes are absent.
    Bytes jpeg_cut_frame = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x00};
    // Width and height at bytes 6 to 9 are still whole, so it is the total length that must be
    // refused.
    Bytes gif_short = gif_header(5, 5);
    gif_short.resize(11);
    // A segment's length counts its own two bytes, so 1 is impossible. The next header claims 64
    // bytes where fewer than ten remain.
    Bytes jpeg_no_frame = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes jpeg_runs_out = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        Bytes header;
    } cases[] = {
        {"eleven bytes of a gif", gif_short},
        {"png cut before the height", png_cut},
        {"png without IHDR", png_no_ihdr},
        {"bmp cut", bmp_cut},
        {"webp lossless without its signature byte", lossless_bad},
        {"riff without webp", bytes(std::string_view(kAvi, sizeof kAvi - 1))},
        {"jpeg frame header cut", jpeg_cut_frame},
        {"jpeg segment length below 2", jpeg_no_frame},
        {"jpeg segment past the end", jpeg_runs_out},
        {"text", bytes("<svg xmlns='http://www.w3.org/2000/svg'/>")},
    };
    for (const auto& c : cases) EXPECT_FALSE(size_of(c.header).has_value()) << c.name;
}

// Extents are in EMU: 9525 per pixel and 360000 per centimetre. The width is capped at 5400000
// first, then the height at 8640000, and the other side is scaled each time to keep the
// proportions.
TEST(WordPictureSize, ExtentsFollowThePageWidthAndHeight) {
    // 566 × 9525 is 5391150, under the cap, while 567 × 9525 is 5400675, just over it. For 1000 ×
    // 3000 the width cap gives 5400000 × 16200000, then the height cap brings the width to
    // 2880000. The largest claim times 9525 times 5400000 exceeds 64 bits, so scaling cannot
    // simply multiply all three. At 600 wide the tallest claim leaves a width of about 1.2, cut to
    // 1.
    struct Case {
        const char* name;
        std::optional<ew::PixelSize> pixels;
        std::uint64_t width, height;
    } cases[] = {
        {"566 wide keeps its natural size", ew::PixelSize{566, 300}, 566 * 9525, 300 * 9525},
        {"567 wide is 15 cm", ew::PixelSize{567, 300}, 5400000,
         300ull * 51435000000 / (567 * 9525)},
        {"wide and tall is capped at 24 cm", ew::PixelSize{1000, 3000}, 2880000, 8640000},
        {"narrow and tall is capped too", ew::PixelSize{100, 1000}, 864000, 8640000},
        {"0 x 0", ew::PixelSize{0, 0}, 4000000, 3000000},
        {"no width", ew::PixelSize{0, 10}, 4000000, 3000000},
        {"unknown kind", std::nullopt, 4000000, 3000000},
        {"a header's largest claim does not wrap", ew::PixelSize{0xFFFFFFFF, 0xFFFFFFFF}, 5400000,
         5400000},
        {"a header's tallest claim does not wrap", ew::PixelSize{600, 0xFFFFFFFF}, 1, 8640000},
    };
    for (const auto& c : cases) {
        auto extent = ew::picture_extent(c.pixels);
        EXPECT_EQ(extent.width, c.width) << c.name;
        EXPECT_EQ(extent.height, c.height) << c.name;
    }
    // A GIF that says 0 × 0 takes the fallback size.
    EXPECT_EQ(ew::picture_extent(size_of(gif_header(0, 0))).width, 4000000u);
}

}  // namespace
