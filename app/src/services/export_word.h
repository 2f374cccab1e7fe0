// The Word export: a note (or a merged document) as a .docx, through the
// office suite when one was found, else built here from the Markdown. The
// built-in route walks the Markdown's events into the .docx writer's
// document model: headings, quotes, lists, code, tables, rules, task boxes,
// pictures sized to the page, and raw HTML blocks read back as Markdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/docx.h"
#include "services/markdown.h"

namespace velmora::services::export_word {

inline constexpr const char* kLogTarget = "velmora_lib::services::export_word";

// The answer of the Word export (camelCase keys).
struct WordExportResult {
    std::string file_path;
    std::uint64_t images_embedded = 0;
    std::uint64_t images_missing = 0;
    std::uint64_t attachments_copied = 0;
    nlohmann::ordered_json to_json() const;
};

// Writes the document to `target`. The body HTML is used only on the office
// suite's route, the Markdown only on the built-in one. When the office
// suite fails, the built-in route is taken and a warning logged; the caller
// sees only the built-in route's errors: Io when the target cannot be
// written, Custom "写 docx 失败: {}" when the package cannot be built.
Result<WordExportResult> export_docx(std::string_view title, std::string_view markdown,
                                     const std::filesystem::path& target,
                                     const std::filesystem::path& data_dir,
                                     const std::optional<std::string>& body_html,
                                     const std::optional<markdown::ExportFonts>& fonts);

// ---- Markdown to the document model ---------------------------------------

// The state of one conversion, shared by every call for one document.
struct WordWriterState {
    explicit WordWriterState(std::filesystem::path data_dir);

    std::vector<docx::Run> runs;  // of the paragraph being collected
    int heading_level = 0;        // 0 outside a heading, else 1 to 6
    bool in_quote = false;
    bool in_code_block = false;
    std::string code_text;
    std::vector<bool> list_ordered;            // one per open list, innermost last
    std::vector<std::uint32_t> list_counters;  // the current item's number
    bool in_table = false;
    std::vector<docx::TableRow> table_rows;
    std::vector<docx::TableCell> row_cells;
    std::string cell_text;
    std::string raw_html;
    std::uint32_t html_depth = 0;  // converted HTML blocks around the walk
    std::optional<std::string> open_link;
    std::uint32_t bold = 0, italic = 0, strikethrough = 0, inline_code = 0;
    std::uint64_t images_embedded = 0;
    std::uint64_t images_missing = 0;
    // Pictures are served from here only: the data directory with its links
    // resolved (as stored when it cannot be resolved).
    std::filesystem::path data_dir;
};

// Appends the content of the Markdown (front matter left out) to the
// document. After the last call for a document, call flush_html_block and
// then flush_paragraph once more. None of these functions fails.
void write_markdown_blocks(WordWriterState& state, std::string_view markdown,
                           docx::Document& document);

// Writes out the collected raw HTML: read back as Markdown and walked, or,
// three converted blocks deep, as one plain paragraph of its text.
void flush_html_block(WordWriterState& state, docx::Document& document);

// Writes the collected runs as one paragraph, with the heading style, the
// quote or list indentation and the list marker the state prescribes.
void flush_paragraph(WordWriterState& state, docx::Document& document);

// A run of the text with the formatting of the state: bold, italic, struck,
// code (Courier New, "c7254e") and link ("0563c1", single underline).
docx::Run make_text_run(const WordWriterState& state, std::string_view text);

// The run fonts of code: "Courier New" for ASCII and for East Asian text.
docx::RunFonts code_run_fonts();

// ---- pictures ---------------------------------------------------------------

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Width and height in pixels read from the header of PNG, GIF, BMP, WebP
// (lossy, lossless, extended) and JPEG bytes; none for other kinds or cut
// headers.
std::optional<PixelSize> image_pixel_size(std::span<const std::uint8_t> bytes);

struct ExtentEmu {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The size a picture is shown at: its natural size (9525 EMU a pixel) up to
// 566 pixels wide, 15 cm wide from 567 pixels on, never over 24 cm high;
// 4000000 × 3000000 when the size is unknown or empty.
ExtentEmu picture_extent(const std::optional<PixelSize>& pixels);

}  // namespace velmora::services::export_word
