// Markdown text helpers of the exports: the front matter block at the head
// of a note, which the merged and rendered documents leave out; the note as
// one standalone HTML document (rendering, pictures and linked files as
// data: URLs, the template and its style sheet in screen and print layout).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::markdown {

// A front matter key line: a first character that is neither white space nor
// '#', '-' or ':', a ':' somewhere, and white space or the line's end right
// after the first ':' ("title: Note", "tags:", "time: 10:30"; not "a:b: c").
bool is_front_matter_key_line(std::string_view line);

// The text after a leading front matter block ("---", a key line, then key
// lines, indented, blank, "#" or "- " lines up to "---" or "..."); the whole
// text when its head is no such block. Never fails.
std::string_view strip_front_matter(std::string_view text);

// ---- the HTML document ---------------------------------------------------------

// The font families the user picked for an export (CSS font-family values).
struct ExportFonts {
    std::optional<std::string> body;
    std::optional<std::string> heading;
};

// Screen: a centred reading column. Print: A4 page rules, no outer margin.
enum class Layout { Screen, Print };

// A document with the counts of its pictures: inlined (a data: URL already
// there counts) and missing (a local file that cannot be read).
struct HtmlDocument {
    std::string html;
    std::uint64_t images_inlined = 0;
    std::uint64_t images_missing = 0;
};

// `text` with "&", "<", ">" and '"' written as entities ("&" first);
// apostrophes stay.
std::string escape_html(std::string_view text);

// A font family the user typed, made safe for a CSS declaration: the
// characters @ \ { } ; < > removed, white space trimmed; none when nothing
// is left (or nothing was given).
std::optional<std::string> sanitize_font_family(const std::optional<std::string>& family);

// Whether the note title is written as the document's first element.
enum class TitleHeading { Off, On };

// The standalone document around `body_html` (inserted unchanged): the
// escaped title, the style sheet with the chosen fonts and the layout's
// page rules.
std::string wrap_html_document(std::string_view title, std::string_view body_html,
                               const std::optional<ExportFonts>& fonts, Layout layout,
                               TitleHeading title_heading);

// HTML with its local pictures as data: URLs, and the counts.
struct InlinedHtml {
    std::string html;
    std::uint64_t inlined = 0;
    std::uint64_t missing = 0;
};

// Every <img ... src="S" ...> tag (double-quoted src only) whose S names a
// regular file inside the data directory gets S replaced by the file as a
// data: URL (inlined); a src that is already a data: URL counts as inlined;
// a file inside the data directory that cannot be read counts as missing;
// everything else (web addresses, files outside the data directory, folders)
// stays untouched and uncounted. Never fails.
InlinedHtml inline_local_images(std::string_view html, const std::filesystem::path& data_dir);

// inline_local_images with the rewritten HTML appended to `out` and the
// counts added to `inlined` and `missing`: a document with its pictures is
// built in one piece, without another copy of its data URLs.
void append_inlining_local_images(std::string& out, std::string_view html,
                                  const std::filesystem::path& data_dir, std::uint64_t& inlined,
                                  std::uint64_t& missing);

// Every <a ... href="H" ...> opening tag whose H names a regular file inside
// the data directory becomes <a href="data:application/octet-stream;base64,…"
// download="name"> (its other attributes dropped, the link text kept);
// anchors, data: links and everything that names no such file stay, and a
// file that cannot be read counts as missing. Never fails.
InlinedHtml inline_local_attachments(std::string_view html, const std::filesystem::path& data_dir);

// The note's Markdown rendered (front matter left out), its local pictures
// inlined, wrapped with the title heading. Never fails.
HtmlDocument markdown_to_html_document(std::string_view title, std::string_view markdown,
                                       const std::filesystem::path& data_dir,
                                       const std::optional<ExportFonts>& fonts, Layout layout);

// HTML the editor shows for a note, its local pictures inlined, wrapped
// without a title heading. Never fails.
HtmlDocument body_html_document(std::string_view title, std::string_view body_html,
                                const std::filesystem::path& data_dir,
                                const std::optional<ExportFonts>& fonts, Layout layout);

// The answer of the HTML file export (camelCase keys).
struct HtmlExportResult {
    std::string file_path;
    std::uint64_t images_inlined = 0;
    std::uint64_t images_missing = 0;
    std::uint64_t attachments_inlined = 0;
    std::uint64_t attachments_missing = 0;
    nlohmann::ordered_json to_json() const;
};

// The document with its linked local files inlined
// (inline_local_attachments), written to `target` (replaced whole, or left
// as it was on failure). Io when the file cannot be written.
Result<HtmlExportResult> write_html_document(const HtmlDocument& document,
                                             const std::filesystem::path& target,
                                             const std::filesystem::path& data_dir);

// The Markdown as a standalone HTML page (screen layout, title heading,
// pictures and linked local files inlined) written to `target`. Io when the
// file cannot be written.
Result<HtmlExportResult> export_markdown_html_file(std::string_view title,
                                                   std::string_view markdown,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& data_dir,
                                                   const std::optional<ExportFonts>& fonts);

}  // namespace velmora::services::markdown
