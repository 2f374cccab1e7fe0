// The document model of the .docx writer. Text is cleaned as it enters the
// model, so everything the packer writes is well-formed XML 1.0 whatever
// bytes a note holds. The package is written in docx_package.cpp, pictures
// are decoded in docx_picture.cpp.
#include "services/docx.h"

#include "vl_core/utf8.h"

namespace velmora::services::docx {

std::string xml_clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII without controls is by far the common case.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = vl_core::utf8::sequence_at(text, i, cp, bad);
        if (len == 0) {
            vl_core::utf8::append(out, U'\uFFFD');
            i += bad > 0 ? bad : 1;
            continue;
        }
        const bool allowed_control = cp == U'\t' || cp == U'\n' || cp == U'\r';
        const bool forbidden = (cp < 0x20 && !allowed_control) || cp == 0xFFFE || cp == 0xFFFF;
        if (!forbidden) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

Run& Run::add_text(std::string_view text) {
    pieces_.push_back({RunPiece::Kind::Text, xml_clean_text(text), std::nullopt});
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

}  // namespace velmora::services::docx
