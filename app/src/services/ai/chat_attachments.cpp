/*
 * Turns a file path into a preview that can be put into a chat. parse_attachment trims the path
 * and picks a reader by extension: workbooks go to read_excel_for_chat, PDFs to read_pdf, the rest
 * to read_text. The PDF and text readers pass their content through truncate_for_context, and
 * to_json gives the previews their JSON form, with "kind" telling them apart.
 */
#include "services/ai/chat_attachments.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "services/excel_parser.h"
#include "services/pdf_text.h"
#include "services/text_import.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The fallback serves paths without a last component, such as "/" or one ending in a slash.
std::string display_name(std::string_view path, std::string_view fallback) {
    std::string name = fs::path(std::string(path)).filename().string();
    return name.empty() ? std::string(fallback) : name;
}

// The error_code overload does not throw; a path that cannot be examined, for example for lack of
// permission, is reported as missing too.
Result<void> ensure_exists(std::string_view path) {
    std::error_code ec;
    if (!fs::exists(fs::path(std::string(path)), ec))
        return fail(AppError::custom(fmt::format("文件不存在: {}", path)));
    return {};
}

// The extension of the last path component in ASCII lower case; empty when
// the component has no dot or only a leading one.
std::string extension_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return vl_core::ascii_lower(name.substr(dot + 1));
}

// An unfinished last line counts as well: "a\nb" gives 2, "a\n" gives 1 and an empty text 0.
std::uint64_t line_count(std::string_view text) {
    std::uint64_t lines = 0;
    for (char c : text)
        if (c == '\n') ++lines;
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

Result<PdfPreview> read_pdf(std::string_view path) {
    TRY(ensure_exists(path));
    PdfPreview p;
    p.file_path = std::string(path);
    p.display_name = display_name(path, "PDF");
    auto text = TRY(pdf::extract_text(fs::path(std::string(path))));
    // Normalizing comes before the cut, so the character limit applies to the text that is kept.
    auto cut = truncate_for_context(pdf::normalize_extracted_text(text));
    p.content = std::move(cut.text);
    p.truncated = cut.truncated;
    p.chars_estimated = vl_core::utf8::char_count(p.content);
    return p;
}

Result<TextPreview> read_text(std::string_view path) {
    // A blank path has no extension and so ends up in this reader, which is why the empty check
    // sits here and not in read_pdf.
    if (path.empty()) return fail(AppError::invalid_input("文件路径不能为空"));
    TRY(ensure_exists(path));
    TextPreview p;
    p.file_path = std::string(path);
    p.display_name = display_name(path, "文件");
    auto text = TRY(import::read_text_file(fs::path(std::string(path))));
    auto cut = truncate_for_context(text);
    p.content = std::move(cut.text);
    p.truncated = cut.truncated;
    p.total_lines = line_count(p.content);
    p.chars_estimated = vl_core::utf8::char_count(p.content);
    return p;
}

}  // namespace

Json to_json(const ExcelPreview& p) {
    Json j;
    j["filePath"] = p.file_path;
    j["displayName"] = p.display_name;
    j["markdown"] = p.markdown;
    j["totalRows"] = p.total_rows;
    j["truncatedSheets"] = p.truncated_sheets;
    j["charsEstimated"] = p.chars_estimated;
    return j;
}

Json to_json(const AttachmentPreview& preview) {
    Json j;
    if (const auto* excel = std::get_if<ExcelPreview>(&preview)) {
        j["kind"] = "excel";
        j.update(to_json(*excel));
    } else if (const auto* text = std::get_if<TextPreview>(&preview)) {
        j["kind"] = "text";
        j["filePath"] = text->file_path;
        j["displayName"] = text->display_name;
        j["content"] = text->content;
        j["totalLines"] = text->total_lines;
        j["charsEstimated"] = text->chars_estimated;
        j["truncated"] = text->truncated;
    } else {
        // std::get throws if the variant holds anything else, so a new preview type needs its own
        // branch above.
        const auto& pdf = std::get<PdfPreview>(preview);
        j["kind"] = "pdf";
        j["filePath"] = pdf.file_path;
        j["displayName"] = pdf.display_name;
        j["content"] = pdf.content;
        j["charsEstimated"] = pdf.chars_estimated;
        j["truncated"] = pdf.truncated;
    }
    return j;
}

ContextText truncate_for_context(std::string_view text) {
    std::size_t total = vl_core::utf8::char_count(text);
    if (total <= kAttachmentCharLimit) return {std::string(text), false};
    // The byte where character 60001 starts: a cut there keeps whole
    // characters without decoding a file of many megabytes.
    std::size_t seen = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. With a limit of 2,
    // "aéb" takes bytes 0 to 2 for "aé" and stops at byte 3, where the third character starts.
    std::size_t cut = 0;
    for (; cut < text.size(); ++cut) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80 &&
            seen++ == kAttachmentCharLimit)
            break;
    }
    std::string kept(text.substr(0, cut));
    // The note is added after the cut, so the returned text is somewhat longer than the limit.
    kept += fmt::format("\n\n…（后续 {} 字符已省略，超出附件单文件 {} 字符限制）",
                        total - kAttachmentCharLimit, kAttachmentCharLimit);
    return {std::move(kept), true};
}

Result<AttachmentPreview> parse_attachment(std::string_view file_path) {
    // The kind is judged on the trimmed path, so that blanks around a path
    // cannot send a PDF or a workbook to the text reader.
    std::string_view path = vl_core::trim_white_space(file_path);
    std::string ext = extension_of(path);
    if (ext == "xlsx" || ext == "xls" || ext == "xlsm" || ext == "xlsb" || ext == "ods")
        return TRY(database::ai::read_excel_for_chat(path));
    if (ext == "pdf") return TRY(read_pdf(path));
    return TRY(read_text(path));
}

}  // namespace velmora::services::ai

namespace velmora::database::ai {

// Trims again and checks for an empty path because it can be called without parse_attachment.
// ensure_exists and display_name come from the unnamed namespace above, so this function has to
// stay in the same source file.
Result<services::ai::ExcelPreview> read_excel_for_chat(std::string_view file_path) {
    std::string_view path = vl_core::trim_white_space(file_path);
    if (path.empty()) return fail(AppError::invalid_input("Excel 文件路径不能为空"));
    TRY(services::ai::ensure_exists(path));
    services::ai::ExcelPreview p;
    p.file_path = std::string(path);
    p.display_name = services::ai::display_name(path, "Excel");
    auto book = TRY(services::excel_parser::parse_workbook_file(p.file_path));
    p.markdown = std::move(book.markdown);
    p.total_rows = book.total_rows;
    p.truncated_sheets = std::move(book.truncated_sheets);
    // Counted on p.markdown, because book.markdown has been moved from by now.
    p.chars_estimated = vl_core::utf8::char_count(p.markdown);
    return p;
}

}  // namespace velmora::database::ai
