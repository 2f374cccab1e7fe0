// The native components shipped in the program's resource folder: the PDFium
// library and the OCR program. Looked up once during set-up; what was found
// goes into the process-wide values the PDF and OCR code read later. A
// missing component never stops the start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/pdf.h"

namespace velmora::lib {

inline constexpr std::string_view kPdfiumResource = "resources/pdfium/libpdfium.so";
inline constexpr std::string_view kOcrEngineResource = "resources/ocr/RapidOCR-json";

// The resource folder as the shell resolved it, or the shell's error text.
using ResourceDir = std::expected<std::filesystem::path, std::string>;

// Binds "resources/pdfium/libpdfium.so" of the resource folder into `cell`;
// logs the outcome. True when bound.
bool bind_pdfium_resource(const ResourceDir& resource_dir,
                          services::pdf::PdfiumCell& cell = services::pdf::PDFIUM);

// "resources/ocr/RapidOCR-json" of the resource folder when it exists (links
// followed), else none; logs which.
std::optional<std::filesystem::path> find_ocr_engine(const ResourceDir& resource_dir);

// The set-up step's look-up: the PDF library first (into PDFIUM), then the
// OCR engine (recorded with commands::ocr::set_ocr_engine_path when found;
// a value recorded earlier stays).
void init_pdf_and_ocr(const ResourceDir& resource_dir);

}  // namespace velmora::lib
