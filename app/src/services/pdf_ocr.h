// The text of a PDF read by the OCR engine: each page drawn as an image by
// the bound PDFium library (services/pdf_render.h) and handed to one engine
// in order. The page images lie in a private folder of their own under the
// temporary folder while the call runs and are removed with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.h"

namespace velmora::services::ocr {

// A document has at most this many of its pages read in one call.
inline constexpr std::int64_t kMaxPdfPages = 100;

// The recognised text of the first min(page count, max_pages, kMaxPdfPages)
// pages, pages apart by a blank line; a page without text adds nothing.
// The engine `program` is started once the document has opened. The
// rendering's failures ("PDF 打开失败: …", kPdfiumNotInitialized, a page
// that cannot be drawn) are Custom with their text; the engine's are its own.
Result<std::string> recognize_pdf(const std::filesystem::path& program,
                                  const std::filesystem::path& file, std::int64_t max_pages);

}  // namespace velmora::services::ocr
