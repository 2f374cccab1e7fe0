// PDF pages drawn as images by the bound PDFium library, for the OCR engine
// to read. A document stays open between pages; every call into the
// library holds the library's one lock (services/pdf.h), so other PDF work
// can run between two pages.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "services/pdf.h"

namespace velmora::services::pdf {

// Pixels per point of a page drawn for text recognition (144 dots per
// inch), and the longest side of such an image; a larger page is drawn
// smaller so that its image keeps to it.
inline constexpr double kOcrScale = 2.0;
inline constexpr int kMaxPagePixels = 4000;

class RenderDocument {
  public:
    // Opens the file: kPdfiumNotInitialized while no library is bound,
    // "PDF 打开失败: {reason}" when the library refuses the file.
    static std::expected<RenderDocument, std::string> open(const std::filesystem::path& file);

    RenderDocument(RenderDocument&& other) noexcept
        : document_(other.document_), pages_(other.pages_) {
        other.document_ = nullptr;
    }
    RenderDocument& operator=(RenderDocument&&) = delete;
    ~RenderDocument();

    int page_count() const { return pages_; }

    // Page `index` (from 0) drawn on white as a 24-bit BMP image.
    std::expected<std::string, std::string> render_page_bmp(int index,
                                                            double scale = kOcrScale) const;

  private:
    RenderDocument(FpdfDocument* document, int pages) : document_(document), pages_(pages) {}

    FpdfDocument* document_;
    int pages_;
};

// A 24-bit BMP image of pixels given as rows of 4 bytes each (blue, green,
// red and one unused), `stride` bytes apart, top row first.
std::string encode_bmp(const unsigned char* pixels, int width, int height, int stride);

}  // namespace velmora::services::pdf
