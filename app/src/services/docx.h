// A small writer of Word documents (.docx, Office Open XML): paragraphs
// with a style id and a left indentation, runs of text with their
// formatting, line breaks and inline pictures, and simple tables. The
// package holds "[Content_Types].xml", "_rels/.rels", "word/document.xml",
// "word/styles.xml" (Normal and Heading1 to Heading6),
// "word/_rels/document.xml.rels" and one "word/media/imageN.png" per
// picture. Every picture is stored as PNG.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::docx {

// The fonts of a run for ASCII and for East Asian text.
struct RunFonts {
    std::string ascii;
    std::string east_asia;
};

// A picture ready for the package: PNG bytes and the size it is shown at.
struct Picture {
    std::string png;
    std::uint64_t width_emu = 0;
    std::uint64_t height_emu = 0;
};

// Pictures of more pixels than this are refused before they are decoded.
inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

// Image bytes (PNG, JPEG, GIF, BMP or WebP) as a PNG picture of the given
// size; a failure text for bytes that do not decode (SVG, damaged files) or
// that declare more than kMaxPicturePixels. PNG bytes that decode are kept
// as they are; the other kinds are decoded and written anew as PNG.
std::expected<Picture, std::string> picture_from_bytes(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t width_emu,
                                                       std::uint64_t height_emu);

// The text as XML 1.0 may carry it: controls other than tab, line feed and
// carriage return and the non-characters U+FFFE and U+FFFF are dropped;
// bytes that are not UTF-8 become U+FFFD.
std::string xml_clean_text(std::string_view text);

// One piece of a run, in order: text, a line break, or a picture.
struct RunPiece {
    enum class Kind { Text, Break, Picture } kind = Kind::Text;
    std::string text;                // Kind::Text
    std::optional<Picture> picture;  // Kind::Picture
};

class Run {
  public:
    // The text passes through xml_clean_text. A tab is written as a tab
    // stop and a line feed (or carriage return) as a line break.
    Run& add_text(std::string_view text);
    Run& add_break();
    Run& add_picture(Picture picture);
    Run& bold();
    Run& italic();
    Run& strike();
    Run& size(std::uint32_t half_points);
    Run& color(std::string_view six_hex_digits);
    Run& underline(std::string_view kind);  // "single"
    Run& fonts(RunFonts fonts);

    const std::vector<RunPiece>& pieces() const { return pieces_; }
    bool is_bold() const { return bold_; }
    bool is_italic() const { return italic_; }
    bool is_strike() const { return strike_; }
    const std::optional<std::uint32_t>& size_half_points() const { return size_; }
    const std::optional<std::string>& color_hex() const { return color_; }
    const std::optional<std::string>& underline_kind() const { return underline_; }
    const std::optional<RunFonts>& run_fonts() const { return fonts_; }

  private:
    std::vector<RunPiece> pieces_;
    bool bold_ = false, italic_ = false, strike_ = false;
    std::optional<std::uint32_t> size_;
    std::optional<std::string> color_;
    std::optional<std::string> underline_;
    std::optional<RunFonts> fonts_;
};

class Paragraph {
  public:
    Paragraph& style(std::string_view style_id);  // "Heading1" ... "Heading6"
    Paragraph& indent_left(std::int32_t twips);
    Paragraph& add_run(Run run);

    const std::optional<std::string>& style_id() const { return style_; }
    const std::optional<std::int32_t>& left_indent() const { return indent_; }
    const std::vector<Run>& runs() const { return runs_; }

  private:
    std::optional<std::string> style_;
    std::optional<std::int32_t> indent_;
    std::vector<Run> runs_;
};

// A cell holds one or more paragraphs; a table is rows of cells, drawn with
// single borders over the full text width, one grid column for each cell of
// its widest row. A cell without paragraphs is written with an empty one, a
// shorter row leaves the rest of the grid empty, and rows without cells are
// left out (a table of no cells is not written).
struct TableCell {
    std::vector<Paragraph> paragraphs;
};
struct TableRow {
    std::vector<TableCell> cells;
};
struct Table {
    std::vector<TableRow> rows;
};

class Document {
  public:
    Document& add_paragraph(Paragraph paragraph);
    Document& add_table(Table table);

    // The .docx package as bytes (A4 pages), or the failure text of the
    // packer ("docx 打包失败: ..."). Tables next to each other or at the end
    // are followed by an empty paragraph, so readers keep them apart.
    std::expected<std::string, std::string> package() const;

  private:
    struct Block {
        std::optional<Paragraph> paragraph;
        std::optional<Table> table;
    };
    std::vector<Block> blocks_;
};

}  // namespace velmora::services::docx
