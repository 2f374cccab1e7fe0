// The packer of the .docx writer: the XML parts of the document and the ZIP
// container around them, built in memory with libzip. Only what the model
// holds is written, in the plainest form that Word, LibreOffice, pandoc and
// python-docx all read: A4 pages, a style sheet with Normal and the six
// headings, direct run formatting, inline pictures and bordered tables.
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/docx.h"
#include "util/markup_escape.h"

namespace velmora::services::docx {
namespace {

// Turns the blocks of a Document into the bytes of a .docx package. Document::package first writes
// the body through document_xml, which goes down from blocks to tables, paragraphs, runs and
// pieces, appending XML to one string. On the way a shared Parts value gathers the pictures met,
// and their position in that list fixes their file name and relationship id. The content types and
// the document relationships depend on that list, so they are built after the body. zip_parts then
// stores the texts and pictures in an in-memory ZIP archive, reading them through borrowed
// pointers, and reports failures as text.
constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// A4 with margins of one inch; the text column is 9026 twips wide.
constexpr int kPageWidthTwips = 11906;
constexpr int kPageHeightTwips = 16838;
constexpr int kMarginTwips = 1440;
constexpr int kTextWidthTwips = kPageWidthTwips - 2 * kMarginTwips;

// The largest extent DrawingML accepts (ST_PositiveCoordinate).
constexpr std::uint64_t kMaxExtentEmu = 27273042316900ULL;
// Font sizes are half-points from 1 to 1638 points.
constexpr std::uint32_t kMaxHalfPoints = 3276;

// The underline kinds of WordprocessingML; any other value would make Word
// refuse the whole document, so it falls back to a single line.
constexpr std::array<std::string_view, 18> kUnderlineKinds = {
    "single",     "words",           "double",   "thick",         "dotted",     "dottedHeavy",
    "dash",       "dashedHeavy",     "dashLong", "dashLongHeavy", "dotDash",    "dashDotHeavy",
    "dotDotDash", "dashDotDotHeavy", "wave",     "wavyHeavy",     "wavyDouble", "none"};

// Cleans first and escapes second, so the value can stand inside a double-quoted attribute; the
// caller writes the quotes. Font names and style ids pass through here because they are free text.
void append_attribute(std::string& out, std::string_view value) {
    util::append_attribute_escaped(out, xml_clean_text(value));
}

// A value that passes can go into an attribute without escaping. "1F4E79" passes, while "#1F4E79"
// has seven characters and fails.
bool is_six_hex_digits(std::string_view value) {
    return value.size() == 6 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// What one package collects while the body is written: the media parts and
// the ids that must be unique within the document.
struct Parts {
    // Borrowed pointers to the PNG bytes held by the Document's runs; they must stay valid until
    // zip_parts has closed the archive. The order matters, since the index decides both the file
    // name and the relationship id.
    std::vector<const std::string*> media;  // word/media/image{index + 1}.png
    std::uint64_t next_drawing_id = 1;
};

// Relationship ids: rId1 is the style sheet, pictures follow from rId2.
std::string media_relationship_id(std::size_t index) {
    // Index 0 gives rId2. The body and the relationship part both take their ids from here, so a
    // change of the numbering reaches both sides together.
    return "rId" + std::to_string(index + 2);
}

// Collects the properties in a string of their own, so that a run without formatting gets no w:rPr
// at all. The order of the elements below follows the schema sequence of run properties (fonts,
// bold, italic, strike, colour, size, underline); a new property has to go in at its schema
// position.
void append_run_properties(std::string& out, const Run& run) {
    std::string props;
    if (const auto& fonts = run.run_fonts()) {
        props += "<w:rFonts";
        // The one name fills two slots: w:ascii covers the ASCII range and w:hAnsi other Latin
        // text such as accented letters. With w:ascii alone, the letters of one word could show in
        // two fonts.
        if (!fonts->ascii.empty()) {
            props += " w:ascii=\"";
            append_attribute(props, fonts->ascii);
            props += "\" w:hAnsi=\"";
            append_attribute(props, fonts->ascii);
            props += '"';
        }
        if (!fonts->east_asia.empty()) {
            props += " w:eastAsia=\"";
            append_attribute(props, fonts->east_asia);
            props += '"';
        }
        props += "/>";
    }
    // Word keeps separate switches for complex scripts such as Arabic and Hebrew, hence the second
    // element with Cs in its name; italic and size are doubled in the same way.
    if (run.is_bold()) props += "<w:b/><w:bCs/>";
    if (run.is_italic()) props += "<w:i/><w:iCs/>";
    if (run.is_strike()) props += "<w:strike/>";
    // A colour of any other form is dropped and the run keeps the inherited one. The check also
    // allows the value to be joined in unescaped.
    if (const auto& color = run.color_hex(); color && is_six_hex_digits(*color)) {
        props += "<w:color w:val=\"" + *color + "\"/>";
    }
    if (const auto& size = run.size_half_points()) {
        // The unit is half a point, so 24 means 12 points. Out-of-range values are pulled to the
        // nearest limit: 0 becomes 1 and 4000 becomes 3276.
        const std::string value =
            std::to_string(std::clamp<std::uint32_t>(*size, 1, kMaxHalfPoints));
        props += "<w:sz w:val=\"" + value + "\"/><w:szCs w:val=\"" + value + "\"/>";
    }
    if (const auto& kind = run.underline_kind()) {
        // The comparison is exact, including case: "double" is kept, "Double" becomes "single".
        // Only a value from the list is written, so no escaping is needed.
        const bool known = std::find(kUnderlineKinds.begin(), kUnderlineKinds.end(), *kind) !=
                           kUnderlineKinds.end();
        props += "<w:u w:val=\"" + (known ? *kind : std::string("single")) + "\"/>";
    }
    // The schema wants w:rPr as the first child of the run, which is why append_run calls this
    // before writing any piece.
    if (!props.empty()) out += "<w:rPr>" + props + "</w:rPr>";
}

// Text as w:t pieces, with tabs as tab stops and line ends as breaks
// (a raw line feed inside w:t is shown as a space).
void append_run_text(std::string& out, std::string_view text) {
    // Index of the first byte not yet written; everything before it is already in the output.
    std::size_t start = 0;
    // Writes the bytes from start up to end and nothing for an empty stretch, so neighbouring tabs
    // or breaks leave no empty w:t between them. Without xml:space="preserve", spaces at the edges
    // of a piece would be lost.
    auto flush = [&](std::size_t end) {
        if (end > start) {
            out += "<w:t xml:space=\"preserve\">";
            util::append_markup_escaped(out, text.substr(start, end - start));
            out += "</w:t>";
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Scanning by bytes cannot split a UTF-8 character, because the bytes of multi-byte
        // sequences are all 0x80 or above.
        if (c != '\t' && c != '\n' && c != '\r') continue;
        flush(i);
        if (c == '\t') {
            out += "<w:tab/>";
        } else {
            out += "<w:br/>";
            // A carriage return with its line feed counts as one break. For "a\r\nb" the break is
            // written at index 1, i moves on to 2, start becomes 3, and the last flush writes "b".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
        // Has to come after the skip above, otherwise the line feed of a pair would end up in the
        // next text piece.
        start = i + 1;
    }
    // Writes what follows the last separator, or the whole text when there was none.
    flush(text.size());
}

// Writes an inline drawing and registers its bytes in parts; the bytes themselves enter the
// package later, in zip_parts. The caller makes sure that the PNG is not empty.
void append_picture(std::string& out, const Picture& picture, Parts& parts) {
    // Taken before the push, so it is the position this picture is about to get. The first picture
    // has index 0, the file image1.png and the relationship rId2.
    const std::size_t index = parts.media.size();
    parts.media.push_back(&picture.png);
    const std::string id = std::to_string(parts.next_drawing_id++);
    const std::string file = "image" + std::to_string(index + 1) + ".png";
    // The size appears twice in the markup, as the space kept in the line and as the extent of the
    // shape, so both places use the same limited strings.
    const std::string cx = std::to_string(std::min(picture.width_emu, kMaxExtentEmu));
    const std::string cy = std::to_string(std::min(picture.height_emu, kMaxExtentEmu));
    out += "<w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">";
    out += "<wp:extent cx=\"" + cx + "\" cy=\"" + cy + "\"/>";
    out += "<wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/>";
    out += "<wp:docPr id=\"" + id + "\" name=\"Picture " + id + "\"/>";
    out +=
        "<wp:cNvGraphicFramePr><a:graphicFrameLocks "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>";
    out +=
        "<a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
        "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
        "<pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">";
    out += "<pic:nvPicPr><pic:cNvPr id=\"" + id + "\" name=\"" + file +
           "\"/><pic:cNvPicPr/></pic:nvPicPr>";
    // r:embed names the relationship that document_relationships_xml writes for the same index;
    // that entry leads to the media file. The stretch fills the whole extent, so the shown size
    // comes from cx and cy and not from the pixel count.
    out += "<pic:blipFill><a:blip r:embed=\"" + media_relationship_id(index) +
           "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>";
    out += "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + cx + "\" cy=\"" + cy +
           "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>";
    out += "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>";
}

// All pieces of a run share one w:r element and thus one set of properties, and they are written
// in the order they were added.
void append_run(std::string& out, const Run& run, Parts& parts) {
    out += "<w:r>";
    append_run_properties(out, run);
    for (const RunPiece& piece : run.pieces()) {
        switch (piece.kind) {
            case RunPiece::Kind::Text:
                // Run::add_text has cleaned the text already.
                append_run_text(out, piece.text);
                break;
            case RunPiece::Kind::Break:
                out += "<w:br/>";
                break;
            case RunPiece::Kind::Picture:
                // A picture without bytes would be a broken media part.
                if (piece.picture && !piece.picture->png.empty()) {
                    append_picture(out, *piece.picture, parts);
                }
                break;
        }
    }
    out += "</w:r>";
}

// Properties come before the runs, and w:pStyle before w:ind, as the schema orders them. A
// paragraph without runs still gives a w:p, which shows as an empty line.
void append_paragraph(std::string& out, const Paragraph& paragraph, Parts& parts) {
    out += "<w:p>";
    std::string props;
    // Without a style id the paragraph falls to Normal, which styles_xml marks as the default.
    if (const auto& style = paragraph.style_id(); style && !style->empty()) {
        props += "<w:pStyle w:val=\"";
        append_attribute(props, *style);
        props += "\"/>";
    }
    // The value is signed: 720 moves the text in by half an inch, a negative one moves it out into
    // the margin. A stored 0 is written too and overrides an indentation from the style.
    if (const auto& indent = paragraph.left_indent()) {
        props += "<w:ind w:left=\"" + std::to_string(*indent) + "\"/>";
    }
    if (!props.empty()) out += "<w:pPr>" + props + "</w:pPr>";
    for (const Run& run : paragraph.runs()) append_run(out, run, parts);
    out += "</w:p>";
}

// Rows without cells are left out (Word refuses a row without a cell); a
// table without rows is not written at all. Answers whether it was.
bool append_table(std::string& out, const Table& table, Parts& parts) {
    std::size_t columns = 0;
    for (const TableRow& row : table.rows) columns = std::max(columns, row.cells.size());
    // Covers a table without rows as well as one whose rows are all empty. It returns before
    // anything is appended, so the output is untouched, and it keeps the division below from
    // dividing by zero.
    if (columns == 0) return false;
    // Integer division in twips: three columns get 9026 / 3 = 3008 each, and the remaining 2 twips
    // are dropped. The lower limit of 1 matters only beyond 9026 columns, where the quotient would
    // be 0.
    const std::string column_width =
        std::to_string(std::max<std::size_t>(1, kTextWidthTwips / columns));
    // A width of type pct counts in fiftieths of a percent, so 5000 is the full text width.
    out += "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>";
    // The sides stand in schema order. A border size counts in eighths of a point, so 4 draws a
    // line of half a point.
    for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
        out += "<w:";
        out += side;
        out += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
    }
    out += "</w:tblBorders><w:tblLook w:val=\"04A0\"/></w:tblPr><w:tblGrid>";
    for (std::size_t i = 0; i < columns; ++i) out += "<w:gridCol w:w=\"" + column_width + "\"/>";
    out += "</w:tblGrid>";
    for (const TableRow& row : table.rows) {
        if (row.cells.empty()) continue;
        out += "<w:tr>";
        // A short row says how many grid columns stay empty at its end.
        if (row.cells.size() < columns) {
            // With a widest row of four cells, a row of two writes a w:gridAfter of 2. The row
            // properties must precede the first cell.
            out += "<w:trPr><w:gridAfter w:val=\"" + std::to_string(columns - row.cells.size()) +
                   "\"/></w:trPr>";
        }
        for (const TableCell& cell : row.cells) {
            out += "<w:tc><w:tcPr><w:tcW w:w=\"" + column_width + "\" w:type=\"dxa\"/></w:tcPr>";
            // A cell must end with a paragraph, so an empty cell gets one.
            if (cell.paragraphs.empty()) out += "<w:p/>";
            for (const Paragraph& paragraph : cell.paragraphs) {
                append_paragraph(out, paragraph, parts);
            }
            out += "</w:tc>";
        }
        out += "</w:tr>";
    }
    out += "</w:tbl>";
    return true;
}

// Picture parts need a type for the png extension, which is declared only if there are any. The
// two overrides are needed because the default for xml is the generic type, which does not tell a
// reader which part is the main document.
std::string content_types_xml(bool has_media) {
    std::string out(kXmlDeclaration);
    out +=
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    if (has_media) out += "<Default Extension=\"png\" ContentType=\"image/png\"/>";
    out +=
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "<Override PartName=\"/word/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/"
        ">"
        "</Types>";
    return out;
}

// Leads a reader from the package root to the main document. This rId1 does not clash with the
// rId1 of the style sheet, as ids are local to their relationship part.
std::string package_relationships_xml() {
    std::string out(kXmlDeclaration);
    out +=
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/>"
        "</Relationships>";
    return out;
}

// Targets are relative to the word folder. The image number i + 1 must match the entry names made
// in Document::package, and the ids must match those used in the body.
std::string document_relationships_xml(std::size_t media_count) {
    std::string out(kXmlDeclaration);
    out +=
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>";
    for (std::size_t i = 0; i < media_count; ++i) {
        out += "<Relationship Id=\"" + media_relationship_id(i) +
               "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
               "image\" Target=\"media/image" +
               std::to_string(i + 1) + ".png\"/>";
    }
    out += "</Relationships>";
    return out;
}

// Normal and the six headings. The lower-case names "heading N" with their
// outline levels are what readers look for to see a heading.
std::string styles_xml() {
    std::string out(kXmlDeclaration);
    // These defaults apply where neither a style nor a run says otherwise: 22 half-points are 11
    // points, and w:eastAsia picks the font for Chinese text.
    out +=
        "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:docDefaults><w:rPrDefault><w:rPr>"
        "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"宋体\" w:cs=\"Calibri\"/>"
        "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
        "<w:lang w:val=\"en-US\" w:eastAsia=\"zh-CN\" w:bidi=\"ar-SA\"/>"
        "</w:rPr></w:rPrDefault>"
        "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/>"
        "</w:pPr></w:pPrDefault></w:docDefaults>"
        "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
        "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>";
    // From 18 points for level 1 down to 11 points for level 6, which equals the body size and
    // stands out by its bold type alone.
    constexpr std::array<int, 6> kHeadingHalfPoints = {36, 32, 28, 26, 24, 22};
    for (int level = 1; level <= 6; ++level) {
        const std::string n = std::to_string(level);
        const std::string size = std::to_string(kHeadingHalfPoints[level - 1]);
        // The style id is the value Paragraph::style has to carry, such as "Heading1"; the display
        // name below it is a separate string.
        out += "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\">";
        out += "<w:name w:val=\"heading " + n + "\"/>";
        out += "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>";
        // keepNext holds a heading on the page of the paragraph after it, and keepLines stops it
        // from being split across pages.
        out += "<w:qFormat/><w:pPr><w:keepNext/><w:keepLines/>";
        out += "<w:spacing w:before=\"240\" w:after=\"120\"/>";
        // Outline levels count from 0, so Heading1 gets 0 and Heading6 gets 5.
        out += "<w:outlineLvl w:val=\"" + std::to_string(level - 1) + "\"/></w:pPr>";
        out += "<w:rPr><w:b/><w:bCs/><w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size +
               "\"/></w:rPr></w:style>";
    }
    out += "</w:styles>";
    return out;
}

// A borrowed view of one block, with one of the two pointers set. Document::Block is private, so
// the free functions here cannot name it and work on this type instead.
struct BodyBlock {
    const Paragraph* paragraph = nullptr;
    const Table* table = nullptr;
};

// Besides returning the XML it fills parts, which the caller needs for the relationships, the
// content types and the media entries.
std::string document_xml(const std::vector<BodyBlock>& blocks, Parts& parts) {
    std::string out(kXmlDeclaration);
    out +=
        "<w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
        "<w:body>";
    // Two tables in a row would be joined into one by Word, and the body
    // should not end with a table: an empty paragraph keeps them apart.
    bool last_was_table = false;
    for (const BodyBlock& block : blocks) {
        if (block.paragraph) {
            append_paragraph(out, *block.paragraph, parts);
            last_was_table = false;
        } else if (block.table) {
            if (last_was_table) out += "<w:p/>";
            // A table that was not written leaves the flag as it was, since the last thing in the
            // body is still what came before it.
            if (append_table(out, *block.table, parts)) last_was_table = true;
        }
    }
    if (last_was_table) out += "<w:p/>";
    // The section properties must be the last child of the body; they apply to all the content
    // above.
    out += "<w:sectPr><w:pgSz w:w=\"" + std::to_string(kPageWidthTwips) + "\" w:h=\"" +
           std::to_string(kPageHeightTwips) + "\"/>";
    const std::string margin = std::to_string(kMarginTwips);
    out += "<w:pgMar w:top=\"" + margin + "\" w:right=\"" + margin + "\" w:bottom=\"" + margin +
           "\" w:left=\"" + margin + "\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>";
    out += "</w:sectPr></w:body></w:document>";
    return out;
}

// Returns a copy, because the text libzip hands out belongs to the error object and ends with it.
// Callers therefore take the text before zip_error_fini.
std::string zip_error_text(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? text : "";
}

// The ZIP container of the given parts, in memory. The part texts must
// outlive the call: libzip reads them only when the archive is closed.
std::expected<std::string, std::string> zip_parts(
    const std::vector<std::pair<std::string, const std::string*>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    // A source without initial data, which libzip grows as the archive is written into it.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) {
        std::string text = "docx 打包失败: " + zip_error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    // The buffer must survive zip_close, which would otherwise free it.
    zip_source_keep(buffer);
    // After a successful open the archive owns one reference and this guard the other, so the
    // buffer can still be read once zip_close has destroyed the archive.
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer_guard(buffer, zip_source_free);
    // ZIP_TRUNCATE starts an empty archive whatever the source holds.
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        std::string text = "docx 打包失败: " + zip_error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_error_fini(&error);
    // For failures while the archive is open. The text is taken by value, so the message from
    // zip_strerror is copied before zip_discard frees the archive it belongs to.
    auto fail = [&](std::string text) {
        zip_discard(archive);
        return std::unexpected("docx 打包失败: " + text);
    };
    for (const auto& [name, data] : entries) {
        // The final 0 tells libzip not to free the data, which stays with the caller.
        zip_source_t* source = zip_source_buffer(archive, data->data(), data->size(), 0);
        if (!source) return fail(zip_strerror(archive));
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes over the source only when the add succeeds; after a failure it
            // still belongs to this function.
            zip_source_free(source);
            return fail(zip_strerror(archive));
        }
        // PNG is compressed already; deflating it again only costs time.
        const bool is_media = name.ends_with(".png");
        // The last argument 0 asks for the default compression level.
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     is_media ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) < 0) {
            return fail(zip_strerror(archive));
        }
    }
    // Here the parts are read, compressed and written to the buffer. A failed close leaves the
    // archive open, so it must still be discarded; after a successful one the archive is gone, and
    // the errors below come from the buffer instead of through fail.
    if (zip_close(archive) < 0) return fail(zip_strerror(archive));

    if (zip_source_open(buffer) < 0) {
        return std::unexpected("docx 打包失败: " + zip_error_text(zip_source_error(buffer)));
    }
    std::string bytes;
    std::array<char, 65536> chunk{};
    for (;;) {
        // Returns the number of bytes read, 0 at the end and a negative value on error. An archive
        // of 150000 bytes fills the chunk twice and leaves 18928 bytes for a third read.
        const zip_int64_t n = zip_source_read(buffer, chunk.data(), chunk.size());
        if (n < 0) {
            std::string text = zip_error_text(zip_source_error(buffer));
            zip_source_close(buffer);
            return std::unexpected("docx 打包失败: " + text);
        }
        if (n == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    zip_source_close(buffer);
    return bytes;
}

}  // namespace

// Changes nothing in the Document, so it can be called again after more blocks are added. A
// document without blocks still gives a complete package whose body holds only the page settings.
std::expected<std::string, std::string> Document::package() const {
    std::vector<BodyBlock> blocks;
    blocks.reserve(blocks_.size());
    for (const auto& block : blocks_) {
        // The addresses point into blocks_, which stays unchanged during this const call, so no
        // paragraph, table or picture is copied.
        blocks.push_back(
            {block.paragraph ? &*block.paragraph : nullptr, block.table ? &*block.table : nullptr});
    }
    Parts parts;
    // Must run before the next lines: until the body is written parts.media is empty, and the
    // package would lack the png type, the picture relationships and the media files.
    const std::string document = document_xml(blocks, parts);
    const std::string content_types = content_types_xml(!parts.media.empty());
    const std::string package_rels = package_relationships_xml();
    const std::string document_rels = document_relationships_xml(parts.media.size());
    const std::string styles = styles_xml();

    // The entries point to the local strings above, which live until zip_parts has returned.
    std::vector<std::pair<std::string, const std::string*>> entries = {
        {"[Content_Types].xml", &content_types},
        {"_rels/.rels", &package_rels},
        {"word/document.xml", &document},
        {"word/_rels/document.xml.rels", &document_rels},
        {"word/styles.xml", &styles},
    };
    for (std::size_t i = 0; i < parts.media.size(); ++i) {
        // The same numbering from 1 as in append_picture. The .png ending also makes zip_parts
        // store the entry without compression.
        entries.emplace_back("word/media/image" + std::to_string(i + 1) + ".png", parts.media[i]);
    }
    return zip_parts(entries);
}

}  // namespace velmora::services::docx
