/*
 * Opens PDFs through PDFium and turns single pages into BMP files held in strings. An opened
 * document keeps only its handle and page count; opening, rendering and closing each ask
 * use_pdfium() for access again, so nothing holds the library between calls. Rendering sizes the
 * page, paints it into a 32-bit bitmap and passes those pixels to the BMP encoder, which copies
 * them before the bitmap is destroyed.
 */
#include "services/pdf_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vl_core/try.h"

namespace velmora::services::pdf {

namespace {

namespace fs = std::filesystem;

// FPDF_GetLastError codes.
std::string load_error_text(unsigned long code) {
    switch (code) {
        case 2:
            return "文件无法读取";
        case 3:
            return "不是有效的 PDF 文件";
        case 4:
            return "文件受密码保护";
        case 5:
            return "不支持的加密方式";
        default:
            return fmt::format("未知错误 {}", code);
    }
}

constexpr int kRenderAnnotations = 0x01;  // FPDF_ANNOT
// A page larger than this (in points; 200 inches, the format's own limit)
// is damaged, not large.
constexpr double kMaxPagePoints = 14400.0;

// Bytes are pushed low first whatever the host's byte order, as the BMP header fields require.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string encode_bmp(const unsigned char* pixels, int width, int height, int stride) {
    // BMP rows are padded to a multiple of 4 bytes. For width 5 the pixels take 15 bytes and (15 +
    // 3) & ~3 gives 16, so the loop below adds one zero byte to each row.
    const std::uint32_t row_bytes = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
    const std::uint32_t image_bytes = row_bytes * static_cast<std::uint32_t>(height);
    std::string out;
    // 54 is the 14-byte file header plus the 40-byte info header; the pixel data starts right
    // after them.
    out.reserve(54 + image_bytes);
    out += "BM";
    put_u32(out, 54 + image_bytes);
    put_u32(out, 0);
    put_u32(out, 54);
    put_u32(out, 40);
    put_u32(out, static_cast<std::uint32_t>(width));
    put_u32(out, static_cast<std::uint32_t>(height));  // positive: bottom row first
    put_u16(out, 1);
    put_u16(out, 24);
    put_u32(out, 0);  // no compression
    put_u32(out, image_bytes);
    put_u32(out, 5669);  // 144 dots per inch, in dots per metre
    put_u32(out, 5669);
    put_u32(out, 0);
    put_u32(out, 0);
    // The source has its top row first and the file its bottom row first, so rows are walked
    // backwards.
    for (int y = height - 1; y >= 0; --y) {
        const unsigned char* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        std::size_t start = out.size();
        for (int x = 0; x < width; ++x) out.append(reinterpret_cast<const char*>(row + 4 * x), 3);
        out.append(row_bytes - (out.size() - start), '\0');
    }
    return out;
}

std::expected<RenderDocument, std::string> RenderDocument::open(const fs::path& file) {
    // c_str() would end at the first NUL, and the library would then be given a different, shorter
    // path than the caller named.
    if (file.native().find('\0') != std::string::npos)
        return std::unexpected(std::string("PDF 打开失败: 路径含有 NUL 字节"));
    auto use = TRY(use_pdfium());
    const auto& api = use.api();
    FpdfDocument* document = api.FPDF_LoadDocument(file.c_str(), nullptr);
    if (document == nullptr)
        return std::unexpected(
            fmt::format("PDF 打开失败: {}", load_error_text(api.FPDF_GetLastError())));
    int pages = api.FPDF_GetPageCount(document);
    return RenderDocument(document, std::max(pages, 0));
}

RenderDocument::~RenderDocument() {
    // A moved-from object has given its handle away and must not close it a second time.
    if (document_ == nullptr) return;
    // Opened through a binding that is never unbound, so it is there.
    if (auto use = use_pdfium()) use->api().FPDF_CloseDocument(document_);
}

std::expected<std::string, std::string> RenderDocument::render_page_bmp(int index,
                                                                        double scale) const {
    auto use = TRY(use_pdfium());
    const auto& api = use.api();
    FpdfPage* page = api.FPDF_LoadPage(document_, index);
    if (page == nullptr) return std::unexpected(fmt::format("PDF 第 {} 页无法读取", index + 1));
    const double width = api.FPDF_GetPageWidthF(page);
    const double height = api.FPDF_GetPageHeightF(page);
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0 ||
        width > kMaxPagePoints || height > kMaxPagePoints) {
        api.FPDF_ClosePage(page);
        return std::unexpected(fmt::format("PDF 第 {} 页尺寸无效", index + 1));
    }
    // The scale only ever goes down here. A 595 x 842 point page keeps 2.0 and becomes 1190 x 1684
    // pixels; one 4000 points high drops to 1.0. The max(1, ...) below keeps a very thin page from
    // rounding to a side of zero pixels.
    scale = std::min(scale, kMaxPagePixels / std::max(width, height));
    const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(height * scale)));

    FpdfBitmap* bitmap = api.FPDFBitmap_Create(w, h, 0);
    if (bitmap == nullptr) {
        api.FPDF_ClosePage(page);
        return std::unexpected(fmt::format("PDF 第 {} 页渲染失败（内存不足）", index + 1));
    }
    // Rendering paints only what the page contains, so the white background has to be laid down
    // first.
    api.FPDFBitmap_FillRect(bitmap, 0, 0, w, h, 0xFFFFFFFFul);
    api.FPDF_RenderPageBitmap(bitmap, page, 0, 0, w, h, 0, kRenderAnnotations);
    const auto* pixels = static_cast<const unsigned char*>(api.FPDFBitmap_GetBuffer(bitmap));
    const int stride = api.FPDFBitmap_GetStride(bitmap);
    std::expected<std::string, std::string> out;
    // The encoder reads 4 bytes for each of w pixels in a row, so a shorter stride would take it
    // past the row's end.
    if (pixels == nullptr || stride < w * 4)
        out = std::unexpected(fmt::format("PDF 第 {} 页渲染失败", index + 1));
    else
        out = encode_bmp(pixels, w, h, stride);
    api.FPDFBitmap_Destroy(bitmap);
    api.FPDF_ClosePage(page);
    return out;
}

}  // namespace velmora::services::pdf
