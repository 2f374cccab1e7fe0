// The .docx writer. This build has only the document model; the package
// is not written yet.
#include "services/docx.h"

namespace velmora::services::docx {

std::expected<Picture, std::string> picture_from_bytes(std::span<const std::uint8_t>,
                                                       std::uint64_t, std::uint64_t) {
    return std::unexpected(std::string("图片解码未包含在本版本"));
}

Run& Run::add_text(std::string_view text) {
    pieces_.push_back({RunPiece::Kind::Text, std::string(text), std::nullopt});
    return *this;
}
Run& Run::add_break() {
    pieces_.push_back({RunPiece::Kind::Break, {}, std::nullopt});
    return *this;
}
Run& Run::add_picture(Picture picture) {
    pieces_.push_back({RunPiece::Kind::Picture, {}, std::move(picture)});
    return *this;
}
Run& Run::bold() {
    bold_ = true;
    return *this;
}
Run& Run::italic() {
    italic_ = true;
    return *this;
}
Run& Run::strike() {
    strike_ = true;
    return *this;
}
Run& Run::size(std::uint32_t half_points) {
    size_ = half_points;
    return *this;
}
Run& Run::color(std::string_view hex) {
    color_ = std::string(hex);
    return *this;
}
Run& Run::underline(std::string_view kind) {
    underline_ = std::string(kind);
    return *this;
}
Run& Run::fonts(RunFonts f) {
    fonts_ = std::move(f);
    return *this;
}

Paragraph& Paragraph::style(std::string_view id) {
    style_ = std::string(id);
    return *this;
}
Paragraph& Paragraph::indent_left(std::int32_t twips) {
    indent_ = twips;
    return *this;
}
Paragraph& Paragraph::add_run(Run run) {
    runs_.push_back(std::move(run));
    return *this;
}

Document& Document::add_paragraph(Paragraph paragraph) {
    blocks_.push_back({std::move(paragraph), std::nullopt});
    return *this;
}
Document& Document::add_table(Table table) {
    blocks_.push_back({std::nullopt, std::move(table)});
    return *this;
}

std::expected<std::string, std::string> Document::package() const {
    return std::unexpected(std::string("docx 打包未包含在本版本"));
}

}  // namespace velmora::services::docx
