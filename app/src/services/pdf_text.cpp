/*
 * Extracts the text layer of a PDF and tidies extracted text. Extraction checks the path, asks
 * poppler first and turns to PDFium only when poppler cannot open the file or finds nothing but
 * blanks; both readers collect pages through the same helper, which applies the size limit and the
 * page separator. Clean-up is a separate step that the caller runs on the result: it unifies line
 * breaks, trims each line, rejoins hyphenated words and then limits the blank lines.
 */
#include "services/pdf_text.h"

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "services/pdf.h"
#include "services/text_import.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::pdf {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velmora_lib::services::pdf";

// poppler writes its complaints about damaged files to stderr; they go to
// the debug log instead.
void quiet_poppler() {
    static std::once_flag once;
    // The handler is process-wide, so one registration serves every later call, and call_once
    // keeps concurrent first calls from racing.
    std::call_once(once, [] {
        poppler::set_debug_error_function(
            [](const std::string& message, void*) {
                vl_core::log::debug(kLogTarget, "[pdf] poppler: {}", message);
            },
            nullptr);
    });
}

std::string display_name(const fs::path& path) {
    return vl_core::utf8_lossy(path.filename().native());
}

AppError too_many_pages(int pages) {
    return AppError::custom(fmt::format("PDF 页数过多（{} 页），上限 {} 页", pages, kMaxTextPages));
}

AppError too_much_text() {
    return AppError::custom(fmt::format("PDF 文本过大（超过 {} MB）", kMaxTextBytes >> 20));
}

bool blank(std::string_view text) {
    return vl_core::trim_white_space(text).empty();
}

// Appends one page's text, a blank line after the previous page.
Result<void> append_page(std::string& out, std::string_view page) {
    // A blank page is dropped before the separator is added, so a run of empty pages leaves no
    // extra gaps in the text.
    if (blank(page)) return {};
    while (!page.empty() &&
           std::string_view(" \t\r\n\f").find(page.back()) != std::string_view::npos)
        page.remove_suffix(1);
    // The 2 stands for the separator and is counted for the first page as well. The check comes
    // before the append, so the result never grows past the limit.
    if (out.size() + page.size() + 2 > kMaxTextBytes) return fail(too_much_text());
    if (!out.empty()) out += "\n\n";
    out += page;
    return {};
}

// What poppler makes of the file: the text (possibly empty), or none when it
// cannot open the file at all.
Result<std::optional<std::string>> poppler_text(const fs::path& path) {
    quiet_poppler();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
    if (!document) return std::optional<std::string>();
    // A locked document is an error rather than "none": the caller passes it straight on and
    // PDFium is not tried.
    if (document->is_locked())
        return fail(
            AppError::custom(fmt::format("PDF 已加密，需要密码才能读取: {}", display_name(path))));
    const int pages = document->pages();
    if (pages > kMaxTextPages) return fail(too_many_pages(pages));
    std::string out;
    for (int index = 0; index < pages; ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(index));
        // A page that cannot be loaded is skipped, and the rest of the document is still read.
        if (!page) continue;
        // The empty rectangle selects the whole page. The bytes are kept in a named variable
        // because the view passed on below points into them.
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        TRY(append_page(out, std::string_view(utf8.data(), utf8.size())));
    }
    return std::optional<std::string>(std::move(out));
}

// The same through PDFium; none while it is not bound or cannot open the file.
Result<std::optional<std::string>> pdfium_text(const fs::path& path) {
    auto use = use_pdfium();
    if (!use) return std::optional<std::string>();
    const PdfiumApi& api = use->api();
    FpdfDocument* document = api.FPDF_LoadDocument(path.c_str(), nullptr);
    if (document == nullptr) return std::optional<std::string>();
    // Closes the document on every return below, including the early ones for the limits. It is
    // declared after `use`, so it is destroyed first and the library is still held while the
    // document closes.
    struct Closer {
        const PdfiumApi& api;
        FpdfDocument* document;
        ~Closer() { api.FPDF_CloseDocument(document); }
    } closer{api, document};

    const int pages = api.FPDF_GetPageCount(document);
    if (pages > kMaxTextPages) return fail(too_many_pages(pages));
    std::string out;
    // Kept outside the loop so that its storage is reused from page to page.
    std::vector<unsigned short> units;
    for (int index = 0; index < pages; ++index) {
        FpdfPage* page = api.FPDF_LoadPage(document, index);
        if (page == nullptr) continue;
        FpdfTextPage* text_page = api.FPDFText_LoadPage(page);
        std::string page_text;
        if (text_page != nullptr) {
            const int count = api.FPDFText_CountChars(text_page);
            if (count > 0 && static_cast<std::size_t>(count) <= kMaxTextBytes / 2) {
                // The text comes as UTF-16 units with a terminating zero.
                units.assign(static_cast<std::size_t>(count) + 1, 0);
                const int written = api.FPDFText_GetText(text_page, 0, count, units.data());
                // The returned count includes the terminating zero, which is dropped here: 6 units
                // written means 5 of text. A result of 0 or 1 therefore means no text, and the
                // second bound keeps the length within the count asked for.
                const std::size_t length =
                    written > 1 ? std::min<std::size_t>(written - 1, count) : 0;
                std::string bytes;
                bytes.reserve(length * 2);
                // Each unit is split low byte first, to match the UTF-16LE named in the
                // conversion: U+4E2D becomes 2D 4E. A page that fails to convert counts as empty.
                for (std::size_t i = 0; i < length; ++i) {
                    bytes.push_back(static_cast<char>(units[i] & 0xff));
                    bytes.push_back(static_cast<char>(units[i] >> 8));
                }
                page_text = import::convert_to_utf8(bytes, "UTF-16LE").value_or(std::string());
            }
            api.FPDFText_ClosePage(text_page);
        }
        api.FPDF_ClosePage(page);
        // Both page handles are closed by now, so returning early here leaks neither.
        if (auto added = append_page(out, page_text); !added) return fail(added.error());
    }
    return std::optional<std::string>(std::move(out));
}

// The length of the white space at `pos` that a line is trimmed of: ASCII
// blanks, the no-break space and the ideographic space. 0 for anything else.
std::size_t space_at(std::string_view line, std::size_t pos) {
    const std::string_view rest = line.substr(pos);
    if (rest.empty()) return 0;
    if (rest[0] == ' ' || rest[0] == '\t') return 1;
    if (rest.starts_with("\xC2\xA0")) return 2;
    if (rest.starts_with("\xE3\x80\x80")) return 3;
    return 0;
}

// One line trimmed at both ends with its inner runs of blanks and no-break
// spaces as one space (ideographic spaces inside the line stay as they are).
std::string clean_line(std::string_view line) {
    std::size_t begin = 0;
    while (std::size_t n = space_at(line, begin)) begin += n;
    std::string out;
    out.reserve(line.size() - begin);
    // White space is only noted when met and is written once a further character follows, so
    // blanks at the end of the line are never written.
    bool pending_space = false;
    std::string pending_wide;  // ideographic spaces seen since the last character
    for (std::size_t pos = begin; pos < line.size();) {
        if (std::size_t n = space_at(line, pos)) {
            if (n == 3)
                pending_wide.append(line.substr(pos, n));
            else
                pending_space = true;
            pos += n;
            continue;
        }
        // In a mixed run the ideographic spaces win: "a", blank, ideographic space, "b" keeps just
        // the ideographic space, while "a", tab, blank, "b" becomes "a b".
        if (pending_space && pending_wide.empty()) out += ' ';
        out += pending_wide;
        pending_space = false;
        pending_wide.clear();
        out += line[pos++];
    }
    return out;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Errors from poppler_text, such as encryption or too many pages, end the call at once; only
// "could not open" and "opened but blank" lead on to PDFium.
Result<std::string> extract_text(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
        // there either.
        if (errno == ENOENT || errno == ENOTDIR)
            return fail(AppError::not_found(fmt::format("PDF 文件不存在: {}", path.string())));
        return fail(AppError::io_errno(errno));
    }
    if (!S_ISREG(st.st_mode))
        return fail(AppError::custom(fmt::format("不是普通文件: {}", path.string())));

    std::optional<std::string> text = TRY(poppler_text(path));
    const bool opened = text.has_value();
    if (!text || blank(*text)) {
        std::optional<std::string> fallback = TRY(pdfium_text(path));
        if (fallback && !blank(*fallback)) {
            vl_core::log::info(kLogTarget, "[pdf] 用 PDFium 取得文本: {}", display_name(path));
            return std::move(*fallback);
        }
        // The file is called unreadable only if neither library opened it. If at least one did,
        // the document itself is usable and the lack of text is what gets reported.
        if (!opened && !fallback)
            return fail(AppError::custom(
                fmt::format("PDF 文件无法解析（已损坏或不是 PDF）: {}", display_name(path))));
        return fail(AppError::custom(std::string(kNoTextLayer)));
    }
    return std::move(*text);
}

std::string normalize_extracted_text(std::string_view text) {
    // Line breaks and control characters first, over the whole text.
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            plain += '\n';
            // Skips the second half of "\r\n", so the pair yields one break and not two.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\f' || c == '\n') {
            plain += '\n';
        } else if (c == '\t' || !((c >= 0 && c < 0x20) || c == 0x7f)) {
            plain += c;
        }
    }

    std::vector<std::string> lines;
    for (std::string_view raw : vl_core::split_lines(plain)) {
        std::string line = clean_line(raw);
        if (!lines.empty() && !line.empty() && line[0] >= 'a' && line[0] <= 'z') {
            std::string& previous = lines.back();
            const std::size_t n = previous.size();
            // A blank line in between prevents the join, because the previous entry is then empty.
            // The joined line stays last in the list, so a word split twice also closes up:
            // "inter-", "na-", "tional" become "international".
            if (n >= 2 && previous[n - 1] == '-' && ascii_letter(previous[n - 2])) {
                previous.pop_back();
                previous += line;
                continue;
            }
        }
        lines.push_back(std::move(line));
    }

    std::string out;
    out.reserve(plain.size());
    int blanks = 0;
    for (const std::string& line : lines) {
        if (line.empty()) {
            ++blanks;
            continue;
        }
        // One break ends the previous line and each further one makes a blank line, so five blank
        // lines give 1 + 2 = 3 breaks. Blank lines at the start are counted but not written, as
        // `out` is still empty, and those at the end have no following line to write them.
        if (!out.empty()) out.append(1 + std::min(blanks, 2), '\n');
        blanks = 0;
        out += line;
    }
    return out;
}

}  // namespace velmora::services::pdf
