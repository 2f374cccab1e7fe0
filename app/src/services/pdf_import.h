// One PDF made into a note: its text layer (or, when it has none and an OCR
// engine is given, the engine's reading of its pages) as Markdown
// paragraphs, the file itself copied into the note's PDF folder
// (pdfs/<note id>/) and recorded as the note's source file of kind "pdf".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::services::pdf_import {

// Normalised PDF text as Markdown paragraphs: the lines of a paragraph stay
// as they are, paragraphs are one blank line apart.
std::string markdown_paragraphs(std::string_view normalized);

// The title of the note of a PDF: its file name without the extension
// ("未命名 PDF" when nothing is left).
std::string pdf_title(const std::filesystem::path& file);

// Imports the PDF into `folder_id` (none: no folder) and answers the note as
// stored. `ocr_engine` is the OCR engine's program, used only for a PDF
// without a text layer. The text is read before anything is written; when
// the copy fails the note is removed again, so a failure leaves nothing.
// The failures are those of pdf::extract_text, the OCR engine's, "OCR 未识别
// 出文字: {name}", and those of the copy.
Result<database::notes::Note> import_pdf(database::DbHandle& db,
                                         const std::filesystem::path& data_dir,
                                         const std::filesystem::path& file,
                                         std::optional<std::int64_t> folder_id,
                                         const std::optional<std::filesystem::path>& ocr_engine);

}  // namespace velmora::services::pdf_import
