// The standalone HTML document of a note: Markdown rendered by cmark-gfm,
// the escaping and font rules that keep any title or font text from
// breaking the page, and the template with its style sheet in the screen
// and the print (A4) layout.
#include <fmt/format.h>

#include <cstdlib>

#include "services/cmark_doc.h"
#include "services/markdown.h"
#include "util/markup_escape.h"
#include "vl_core/text.h"

namespace velmora::services::markdown {

namespace {

// The extensions of the export dialect. Autolink and the tag filter stay
// off: the note's raw HTML and its plain URLs are written as they are.
// Strikethrough keeps cmark-gfm's default, so a single "~x~" strikes as
// "~~x~~" does.

// Footnotes are a parser option rather than an extension; raw HTML passes.
constexpr int kOptions = CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE;

// Parses into the `cmark_doc` wrapper and renders from its root. A failed parse or render gives an
// empty string, not an error, so `markdown_to_html_document` still returns a complete page that
// holds only the title heading.
std::string render_markdown(std::string_view text) {
    const auto doc = cmark_doc::parse(text, kOptions, {"table", "strikethrough", "tasklist"});
    if (!doc.root()) return {};
    // The renderer needs the same options as the parser: footnotes are recognised while parsing,
    // but raw HTML is let through or replaced by a placeholder comment only here. `doc` has to
    // stay alive during this call, since both the root and the extension list come from it.
    char* html = cmark_render_html(doc.root(), kOptions, doc.extensions());
    if (!html) return {};
    // cmark hands over a C buffer that the caller must release, so the text is copied out before
    // the `free` below.
    std::string out(html);
    std::free(html);
    return out;
}

// The body font when the user picked none (160 characters).
constexpr std::string_view kDefaultBodyFont =
    "-apple-system, BlinkMacSystemFont, \"Segoe UI\", \"Microsoft YaHei\",\n"
    "      \"PingFang SC\", \"Source Han Sans SC\", \"Noto Sans SC\", \"Helvetica Neue\", Arial, "
    "sans-serif";

// The style sheet; {0} body font, {1} page rule, {2} body box, {3} heading
// font declaration. Braces of the CSS itself are doubled.
constexpr std::string_view kStyleSheet = R"(  :root {{
    --fg: #24292f;
    --muted: #6e7781;
    --border: #d0d7de;
    --bg-code: #f6f8fa;
    --bg-quote: #f6f8fa;
    --link: #0969da;
  }}
  * {{ box-sizing: border-box; }}{1}
  body {{
    font-family: {0};
    color: var(--fg);
    line-height: 1.7;{2}
    font-size: 16px;
  }}
  h1, h2, h3, h4, h5, h6 {{
    margin: 1.6em 0 0.6em;
    font-weight: 600;
    line-height: 1.3;{3}
  }}
  h1 {{
    font-size: 2em;
    padding-bottom: 0.3em;
    border-bottom: 1px solid var(--border);
  }}
  h2 {{
    font-size: 1.5em;
    padding-bottom: 0.3em;
    border-bottom: 1px solid var(--border);
  }}
  h3 {{ font-size: 1.25em; }}
  h4 {{ font-size: 1em; }}
  p {{ margin: 0.8em 0; }}
  a {{
    color: var(--link);
    text-decoration: none;
  }}
  a:hover {{ text-decoration: underline; }}
  code {{
    font-family: "JetBrains Mono", "Fira Code", "Cascadia Code", "Source Code Pro", Consolas, "Courier New", monospace;
    background: var(--bg-code);
    padding: 0.2em 0.4em;
    border-radius: 4px;
    font-size: 0.92em;
  }}
  pre {{
    background: var(--bg-code);
    padding: 14px 16px;
    border-radius: 8px;
    overflow-x: auto;
    line-height: 1.5;
  }}
  pre code {{
    background: transparent;
    padding: 0;
    font-size: 0.92em;
  }}
  blockquote {{
    margin: 1em 0;
    padding: 0.4em 16px;
    border-left: 4px solid var(--border);
    color: var(--muted);
    background: var(--bg-quote);
  }}
  table {{
    border-collapse: collapse;
    margin: 1em 0;
    width: 100%;
    font-size: 0.95em;
  }}
  th, td {{
    border: 1px solid var(--border);
    padding: 8px 12px;
    text-align: left;
  }}
  th {{
    background: var(--bg-code);
    font-weight: 600;
  }}
  img {{
    max-width: 100%;
    height: auto;
    border-radius: 4px;
  }}
  hr {{
    border: none;
    border-top: 1px solid var(--border);
    margin: 2em 0;
  }}
  ul, ol {{ padding-left: 1.6em; }}
  li {{ margin: 0.3em 0; }}
  /* task lists: the checkbox stands in for the bullet */
  ul.task-list, ul.contains-task-list {{
    list-style: none;
    padding-left: 1em;
  }}
  .footnote-ref a {{
    font-size: 0.8em;
    vertical-align: super;
  }}
  /* annotated text; the comment itself is the element's title */
  span[data-comment], .vl-annotation {{
    background: rgba(255, 234, 0, 0.35);
    border-bottom: 1px dashed rgba(195, 157, 0, 0.85);
    cursor: help;
    padding: 0 1px;
    border-radius: 2px;
  }}
  /* embedded videos keep 16:9 */
  iframe[data-embed-url] {{
    display: block;
    width: 100%;
    aspect-ratio: 16 / 9;
    height: auto;
    border: 0;
    border-radius: 6px;
    margin: 1em 0;
    background: #000;
  }}
  /* the editor's side-by-side columns */
  .tiptap-columns, [data-columns] {{
    display: flex;
    flex-direction: row;
    flex-wrap: nowrap;
    gap: 16px;
    align-items: flex-start;
    width: 100%;
    margin: 12px 0;
  }}
  .tiptap-columns > .tiptap-column, [data-columns] > [data-column] {{
    flex: 1 1 0;
    min-width: 0;
  }}
  .tiptap-column > :first-child, [data-column] > :first-child {{ margin-top: 0; }}
  .tiptap-column > :last-child, [data-column] > :last-child {{ margin-bottom: 0; }}
  /* classes, not :first-child, since word processors opening the file
     honour class selectors but not pseudo-classes */
  .vl-doc-first {{ margin-top: 0; }}
  .vl-doc-last {{ margin-bottom: 0; }}
)";

}  // namespace

// Used for the title, which lands in element text in both `<title>` and `<h1>`. The reserve is
// only a first estimate, because each replaced character makes the result longer than the input.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    util::append_attribute_escaped(out, text);
    return out;
}

// The result is pasted unquoted into a `font-family` declaration inside `<style>`, so characters
// that could end the declaration, the rule or the element, or start an at-rule or an escape, are
// dropped. Quotes and commas stay, so a list of fonts still works. For example, `Fira{Sans};`
// becomes `FiraSans`, while `{;}` leaves nothing and counts as no font.
std::optional<std::string> sanitize_font_family(const std::optional<std::string>& family) {
    if (!family) return std::nullopt;
    std::string kept;
    kept.reserve(family->size());
    // Goes byte by byte, which leaves UTF-8 font names whole: the dropped characters are all
    // ASCII, and no byte of a multi-byte sequence has an ASCII value.
    for (char c : *family) {
        switch (c) {
            case '@':
            case '\\':
            case '{':
            case '}':
            case ';':
            case '<':
            case '>':
                break;
            default:
                kept.push_back(c);
        }
    }
    // Trimming comes after the filter because dropping a character can expose a space at the edge:
    // `; Arial` is first ` Arial`, then `Arial`.
    auto trimmed = vl_core::trim_white_space(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

// The document up to where the body goes, and after it.
struct Frame {
    std::string head;
    // Closes the elements that `document_frame` leaves open, so the two must change together. The
    // view points at a string literal and stays valid when a `Frame` is returned or its head is
    // moved away.
    std::string_view tail = "\n</article>\n</body>\n</html>\n";
};

Frame document_frame(std::string_view title, const std::optional<ExportFonts>& fonts, Layout layout,
                     TitleHeading title_heading) {
    const std::string title_text = escape_html(title);
    // No font set at all and a set without this font both arrive as an empty optional. The body
    // then falls back to `kDefaultBodyFont`, while headings get no declaration and inherit the
    // body's font.
    const auto body_font = sanitize_font_family(fonts ? fonts->body : std::nullopt);
    const auto heading_font = sanitize_font_family(fonts ? fonts->heading : std::nullopt);
    const bool print = layout == Layout::Print;
    // The value brings its own newline and indent because `{3}` sits directly behind `line-height:
    // 1.3;` in the template. An empty string therefore leaves no blank line; the page rule and the
    // body box work the same way.
    const std::string heading_declaration =
        heading_font ? fmt::format("\n    font-family: {};", *heading_font) : std::string();
    const std::string_view page_rule = print ? "\n  @page { size: A4; margin: 2.54cm; }" : "";
    // In print the `@page` margin sets the distance to the paper's edge, so the body adds none. On
    // screen `box-sizing: border-box` counts the padding within the 820px, which leaves at most
    // 820 - 2 * 24 = 772px for the text.
    const std::string_view body_box =
        print ? "\n    margin: 0;\n    padding: 0;"
              : "\n    max-width: 820px;\n    margin: 40px auto;\n    padding: 0 24px 80px;";
    Frame frame;
    std::string& doc = frame.head;
    doc += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\" />\n";
    doc += "<title>";
    doc += title_text;
    doc += "</title>\n<style>\n";
    // `fmt::runtime` moves the check of the template to run time: a CSS brace that is not doubled
    // throws `fmt::format_error` here instead of failing the build. Inserted values are not
    // scanned for placeholders again.
    doc += fmt::format(fmt::runtime(kStyleSheet),
                       body_font ? std::string_view(*body_font) : kDefaultBodyFont, page_rule,
                       body_box, heading_declaration);
    doc += "</style>\n</head>\n<body>\n<article>\n";
    // With the heading off, the title appears only in `<title>` and the body has to bring its own
    // heading. The class selector outranks the plain `h1` rule, so the top margin is removed
    // wherever the two rules stand in the sheet.
    if (title_heading == TitleHeading::On) {
        doc += "<h1 class=\"vl-doc-first\">";
        doc += title_text;
        doc += "</h1>\n";
    }
    return frame;
}

// The frame around `body`, its local pictures inlined on the way.
HtmlDocument framed_document(std::string_view title, std::string_view body,
                             const std::filesystem::path& data_dir,
                             const std::optional<ExportFonts>& fonts, Layout layout,
                             TitleHeading title_heading) {
    Frame frame = document_frame(title, fonts, layout, title_heading);
    HtmlDocument doc;
    // After this move only `frame.tail` may still be read.
    doc.html = std::move(frame.head);
    // Only the body goes through the inlining step, which appends straight to the finished head;
    // the frame's own markup is not searched for pictures.
    append_inlining_local_images(doc.html, body, data_dir, doc.images_inlined, doc.images_missing);
    doc.html += frame.tail;
    return doc;
}

}  // namespace

// Unlike `framed_document`, this inserts the body exactly as given: it takes no data directory and
// leaves picture references alone.
std::string wrap_html_document(std::string_view title, std::string_view body_html,
                               const std::optional<ExportFonts>& fonts, Layout layout,
                               TitleHeading title_heading) {
    Frame frame = document_frame(title, fonts, layout, title_heading);
    std::string doc = std::move(frame.head);
    // Head, body and tail sizes are all known here, so the two appends below need no further
    // allocation.
    doc.reserve(doc.size() + body_html.size() + frame.tail.size());
    doc += body_html;
    doc += frame.tail;
    return doc;
}

HtmlDocument markdown_to_html_document(std::string_view title, std::string_view markdown,
                                       const std::filesystem::path& data_dir,
                                       const std::optional<ExportFonts>& fonts, Layout layout) {
    // The front matter must go before rendering, since cmark would read it as Markdown: in `---`,
    // `title: x`, `---` the first line becomes a rule and the other two a second-level heading.
    // The rendered string is a temporary that lives until the call returns, long enough for the
    // view `framed_document` takes of it.
    return framed_document(title, render_markdown(strip_front_matter(markdown)), data_dir, fonts,
                           layout, TitleHeading::On);
}

// For a body that is already HTML: no Markdown pass and no front matter removal, but local
// pictures are still inlined.
HtmlDocument body_html_document(std::string_view title, std::string_view body_html,
                                const std::filesystem::path& data_dir,
                                const std::optional<ExportFonts>& fonts, Layout layout) {
    return framed_document(title, body_html, data_dir, fonts, layout, TitleHeading::Off);
}

}  // namespace velmora::services::markdown
