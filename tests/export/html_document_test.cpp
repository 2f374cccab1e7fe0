// The standalone HTML document: escaping, fonts, the style sheet in both
// layouts, the Markdown dialect, and which pictures are inlined.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/markdown.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace md = velmora::services::markdown;
using test_support::write_file;

// The search resumes one character after the last match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Returns the text between the first opening and the first closing style tag, so rule checks
// cannot be satisfied by text in the title or body. The 8 is the length of "<style>\n", seven
// characters of tag and one line break.
std::string style_of(const std::string& doc) {
    const auto open = doc.find("<style>\n");
    const auto close = doc.find("</style>");
    EXPECT_NE(open, std::string::npos);
    EXPECT_NE(close, std::string::npos);
    return doc.substr(open + 8, close - open - 8);
}

TEST(HtmlDocument, EscapesAndSanitizesFonts) {
    struct Case {
        std::string in, out;
    };
    // Double quotes are escaped and single quotes stay. Escaping is not idempotent: "&amp;" comes
    // out as "&amp;amp;", so text must pass through it exactly once.
    for (const Case& c : std::vector<Case>{{"A & B <c>", "A &amp; B &lt;c&gt;"},
                                           {"\"q\" 'a'", "&quot;q&quot; 'a'"},
                                           {"&amp;", "&amp;amp;"},
                                           {"中文", "中文"}})
        EXPECT_EQ(md::escape_html(c.in), c.out) << c.in;

    EXPECT_EQ(md::sanitize_font_family(std::nullopt), std::nullopt);
    // The semicolon and both braces are dropped while the spaces around them stay, hence the
    // double spaces in the result. Without a brace or semicolon left, the value cannot end the
    // declaration it is pasted into. The colon is kept.
    EXPECT_EQ(md::sanitize_font_family("Inter; } body { color: red"), "Inter  body  color: red");
    // Quotes and commas must survive because a family list needs them. Only the outer whitespace
    // goes, the tab included.
    EXPECT_EQ(md::sanitize_font_family("  \"Noto Serif\", serif\t"), "\"Noto Serif\", serif");
    EXPECT_EQ(md::sanitize_font_family("@<x>\\"), "x");
    // Input with nothing left after cleaning gives nullopt, the same as no font at all, so callers
    // have one case to handle and never emit an empty font-family.
    for (const char* absent : {"{}", "{ } ;", "", "   "})
        EXPECT_EQ(md::sanitize_font_family(std::string(absent)), std::nullopt) << absent;
}

TEST(HtmlDocument, SkeletonTitleAndBody) {
    // The title holds characters that need escaping and appears twice, in the title element and in
    // the heading, so both places are checked. The body is passed in as HTML and must come out
    // unescaped.
    const std::string doc = md::wrap_html_document("A & B <c>", "<p>x</p>", std::nullopt,
                                                   md::Layout::Screen, md::TitleHeading::On);
    EXPECT_TRUE(
        doc.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n"
                        "<meta charset=\"utf-8\" />\n"
                        "<title>A &amp; B &lt;c&gt;</title>\n<style>\n  :root {\n"))
        << doc.substr(0, 200);
    EXPECT_TRUE(
        doc.ends_with("</style>\n</head>\n<body>\n<article>\n"
                      "<h1 class=\"vl-doc-first\">A &amp; B &lt;c&gt;</h1>\n"
                      "<p>x</p>\n</article>\n</body>\n</html>\n"))
        << doc;

    // The editor's HTML brings its own structure: no heading, even with a title.
    md::HtmlDocument body = md::body_html_document("标题", "", "", std::nullopt, md::Layout::Print);
    // The body stands between two line breaks of the template, so an empty body leaves one blank
    // line inside the article.
    EXPECT_TRUE(body.html.ends_with("<body>\n<article>\n\n</article>\n</body>\n</html>\n"));
    EXPECT_EQ(body.html.find("<h1"), std::string::npos);
    EXPECT_NE(body.html.find("<title>标题</title>"), std::string::npos);
}

TEST(HtmlDocument, StyleSheetRulesInOrderInBothLayouts) {
    // The order matters as well as the content, since between CSS rules of equal specificity the
    // later one wins. A rule added to the sheet, removed or moved must be changed here too.
    const std::vector<std::string> selectors = {
        ":root",
        "*",
        "body",
        "h1, h2, h3, h4, h5, h6",
        "h1",
        "h2",
        "h3",
        "h4",
        "p",
        "a",
        "a:hover",
        "code",
        "pre",
        "pre code",
        "blockquote",
        "table",
        "th, td",
        "th",
        "img",
        "hr",
        "ul, ol",
        "li",
        "ul.task-list, ul.contains-task-list",
        ".footnote-ref a",
        "span[data-comment], .vl-annotation",
        "iframe[data-embed-url]",
        ".tiptap-columns, [data-columns]",
        ".tiptap-columns > .tiptap-column, [data-columns] > [data-column]",
        ".tiptap-column > :first-child, [data-column] > :first-child",
        ".tiptap-column > :last-child, [data-column] > :last-child",
        ".vl-doc-first",
        ".vl-doc-last",
    };
    for (md::Layout layout : {md::Layout::Screen, md::Layout::Print}) {
        // No title heading and an empty body keep the document down to its frame; only the style
        // sheet matters here.
        const std::string style =
            style_of(md::wrap_html_document("t", "", std::nullopt, layout, md::TitleHeading::Off));
        // Every rule starts a line indented by two spaces; the selectors in
        // the sheet, in order, are exactly the table's.
        std::vector<std::string> found;
        std::size_t at = 0;
        while (at < style.size()) {
            // On a last line without a line break, end is npos. The length given to substr is then
            // larger than what remains and is cut to the end of the text, and at is set to the
            // size, which ends the loop.
            auto end = style.find('\n', at);
            const std::string line = style.substr(at, end - at);
            at = end == std::string::npos ? style.size() : end + 1;
            const auto brace = line.find(" {");
            // A non-space third character marks a rule's own line, as declarations are indented
            // deeper. A closing "  }" passes that test but has no " {", so it drops out. For "
            // :root {" the brace is found at 7, and substr(2, 5) gives ":root".
            if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ' &&
                !line.starts_with("  /*") && !line.starts_with("  @page") &&
                brace != std::string::npos)
                found.push_back(line.substr(2, brace - 2));
        }
        // Comparing the whole vectors catches an extra, a missing and a misplaced rule at once.
        EXPECT_EQ(found, selectors) << style;

        const bool print = layout == md::Layout::Print;
        // Compares a found flag with the layout flag, so one line checks both ways: print has the
        // page rule exactly between the "*" and body rules, and screen lacks that sequence.
        EXPECT_EQ(style.find("  * { box-sizing: border-box; }\n  @page { size: A4; margin: "
                             "2.54cm; }\n  body {\n") != std::string::npos,
                  print);
        EXPECT_EQ(count_of(style, "@page"), print ? 1u : 0u);
        EXPECT_EQ(count_of(style, "max-width: 820px"), print ? 0u : 1u);
        // On paper the page margin of 2.54cm does the spacing, so the body has none of its own. On
        // screen the body is a centred column with its own padding.
        const std::string box = print ? "\n    margin: 0;\n    padding: 0;\n"
                                      : "\n    max-width: 820px;\n    margin: 40px auto;\n"
                                        "    padding: 0 24px 80px;\n";
        EXPECT_NE(style.find("    line-height: 1.7;" + box + "    font-size: 16px;\n  }\n"),
                  std::string::npos)
            << style;
        if (!print) {
            // Both searches start from the front, so equal positions mean the first max-width in
            // the screen sheet is the column width and none comes before it.
            EXPECT_EQ(style.find("max-width"), style.find("max-width: 820px"));
        }
    }
}

TEST(HtmlDocument, FontsGoIntoBodyAndHeadingRules) {
    const std::string stack =
        "-apple-system, BlinkMacSystemFont, \"Segoe UI\", \"Microsoft YaHei\",\n"
        "      \"PingFang SC\", \"Source Han Sans SC\", \"Noto Sans SC\", \"Helvetica Neue\", "
        "Arial, sans-serif";
    // Guards the expected string itself: a typing slip in the long literal stops the test here
    // instead of showing up as a puzzling mismatch in each case below.
    ASSERT_EQ(stack.size(), 160u);
    // Ends right after line-height, so what follows in each case shows whether a font-family was
    // added. An immediate closing brace proves there is none.
    const std::string headings =
        "  h1, h2, h3, h4, h5, h6 {\n    margin: 1.6em 0 0.6em;\n"
        "    font-weight: 600;\n    line-height: 1.3;";
    struct Case {
        std::optional<md::ExportFonts> fonts;
        std::string body_font;
        std::string heading_rule_end;
    };
    // The cases run from no fonts at all, through a heading font only, to values that are empty
    // once cleaned. A body font of "{}" falls back to the default stack, while a blank heading
    // font leaves the declaration out, so headings inherit the body font.
    const std::vector<Case> cases = {
        {std::nullopt, stack, "\n  }\n"},
        {md::ExportFonts{std::nullopt, "Kai; }"}, stack, "\n    font-family: Kai;\n  }\n"},
        {md::ExportFonts{"{}", std::nullopt}, stack, "\n  }\n"},
        {md::ExportFonts{"Inter; } body { color: red", "  "}, "Inter  body  color: red", "\n  }\n"},
    };
    for (const Case& c : cases) {
        const std::string style = style_of(
            md::wrap_html_document("t", "", c.fonts, md::Layout::Screen, md::TitleHeading::On));
        // The search includes the start of the rule and the next declaration, so the font must be
        // the first thing in body and be closed by one semicolon.
        EXPECT_NE(style.find("  body {\n    font-family: " + c.body_font + ";\n    color: "),
                  std::string::npos)
            << style;
        EXPECT_NE(style.find(headings + c.heading_rule_end), std::string::npos) << style;
    }
}

TEST(HtmlDocument, RendersTheExportDialect) {
    // One text uses each feature once or twice, and the blank lines between the parts are needed
    // so that each starts a block of its own.
    const std::string markdown =
        "---\ntitle: 隐藏\n---\n"
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n"
        "~~删~~ 和 ~单~\n\n"
        "- [x] 完成\n- [ ] 未完\n\n"
        "脚注[^1]\n\n[^1]: 注释\n\n"
        "<div class=\"raw\"><iframe data-embed-url=\"v\"></iframe></div>\n\n"
        "网址 https://example.com 不成链接\n";
    auto doc =
        md::markdown_to_html_document("标题", markdown, "", std::nullopt, md::Layout::Screen);
    const std::string& html = doc.html;
    // The word occurs only in the front matter, so its absence shows that block was removed and
    // not rendered as text.
    EXPECT_EQ(html.find("隐藏"), std::string::npos);
    EXPECT_NE(html.find("<h1 class=\"vl-doc-first\">标题</h1>\n"), std::string::npos);
    EXPECT_NE(html.find("<table>"), std::string::npos);
    EXPECT_NE(html.find("<del>删</del>"), std::string::npos);
    EXPECT_NE(html.find("<del>单</del>"), std::string::npos);  // a single tilde strikes too
    EXPECT_EQ(count_of(html, "type=\"checkbox\""), 2u);
    EXPECT_EQ(count_of(html, "disabled=\"\""), 2u);
    // Both boxes are counted above, and this finds the checked state that only the "[x]" item asks
    // for.
    EXPECT_NE(html.find("checked=\"\""), std::string::npos);
    EXPECT_NE(html.find("class=\"footnote-ref\""), std::string::npos);
    EXPECT_NE(html.find("class=\"footnotes\""), std::string::npos);
    // Raw HTML passes as written: no tag filter.
    EXPECT_NE(html.find("<div class=\"raw\"><iframe data-embed-url=\"v\"></iframe></div>"),
              std::string::npos);
    // A bare address stays plain text; only explicit link syntax makes an anchor.
    EXPECT_EQ(html.find("<a href=\"https://example.com\""), std::string::npos);
    // The document has an iframe but no img tag, so both counts stay at zero.
    EXPECT_EQ(doc.images_inlined, 0u);
    EXPECT_EQ(doc.images_missing, 0u);
}

class InlineImages : public ::testing::Test {
  protected:
    // Lays out what the cases need: two plain files, one with an upper-case extension, a directory
    // named like a picture, and a link inside the data directory whose target lies outside it. The
    // contents are short text, so the expected base64 stays readable: "png-a" becomes cG5nLWE=.
    void SetUp() override {
        data_ = dir_.path() / "data";
        write_file(data_ / "vl_assets/images/a.png", "png-a");
        write_file(data_ / "vl_assets/images/B.PNG", "png-b");
        write_file(outside_.path() / "secret.png", "secret");
        fs::create_directories(data_ / "vl_assets/folder.png");
        fs::create_symlink(outside_.path() / "secret.png", data_ / "vl_assets/images/link.png");
    }
    // Two separate directories, so a path in outside_ is never below data_.
    test_support::TempDir dir_, outside_;
    fs::path data_;
};

TEST_F(InlineImages, ServesOnlyReadableFilesInsideTheDataDir) {
    const std::string secret = (outside_.path() / "secret.png").string();
    struct Case {
        std::string tag, expected;
        std::uint64_t inlined, missing;
    };
    // A source that is already a data URL must pass through unchanged whatever its length, and it
    // counts as inlined.
    const std::string big_data = "data:image/png;base64," + std::string(100'000, 'A');
    // Three outcomes are told apart. A file that is served adds to inlined, a relative path with
    // nothing there adds to missing, and a refused path adds to neither. Single-quoted sources and
    // upper-case tags are not matched at all, so they too stay as written and uncounted.
    const std::vector<Case> cases = {
        {"<img src=\"vl-asset://vl_assets/images/a.png\" alt=\"x\">",
         "<img src=\"data:image/png;base64,cG5nLWE=\" alt=\"x\">", 1, 0},
        {"<img class=\"c\" src=\"vl_assets/images/B.PNG\">",
         "<img class=\"c\" src=\"data:image/png;base64,cG5nLWI=\">", 1, 0},
        // The path repeated in another attribute is replaced there too.
        {"<img src=\"vl_assets/images/a.png\" title=\"vl_assets/images/a.png\">",
         "<img src=\"data:image/png;base64,cG5nLWE=\" title=\"data:image/png;base64,cG5nLWE=\">", 1,
         0},
        {"<img src=\"" + big_data + "\">", "<img src=\"" + big_data + "\">", 1, 0},
        {"<img src=\"https://example.com/a.png\">", "<img src=\"https://example.com/a.png\">", 0,
         0},
        {"<img src=\"vl_assets/images/gone.png\">", "<img src=\"vl_assets/images/gone.png\">", 0,
         1},
        {"<img src='vl_assets/images/a.png'>", "<img src='vl_assets/images/a.png'>", 0, 0},
        {"<IMG src=\"vl_assets/images/a.png\">", "<IMG src=\"vl_assets/images/a.png\">", 0, 0},
        // Outside the data directory, directly or through a link, or no file.
        {"<img src=\"file://" + secret + "\">", "<img src=\"file://" + secret + "\">", 0, 0},
        {"<img src=\"" + secret + "\">", "<img src=\"" + secret + "\">", 0, 0},
        {"<img src=\"vl_assets/images/link.png\">", "<img src=\"vl_assets/images/link.png\">", 0,
         0},
        {"<img src=\"vl_assets/folder.png\">", "<img src=\"vl_assets/folder.png\">", 0, 0},
        {"<img src=\"file:///nowhere/x.png\">", "<img src=\"file:///nowhere/x.png\">", 0, 0},
    };
    for (const Case& c : cases) {
        auto out = md::inline_local_images("<p>" + c.tag + "</p>", data_);
        // The paragraph around the tag shows that text outside it is kept. The message is cut to
        // 120 characters because one case is over 100,000 long.
        EXPECT_EQ(out.html, "<p>" + c.expected + "</p>") << c.tag.substr(0, 120);
        EXPECT_EQ(out.inlined, c.inlined) << c.tag.substr(0, 120);
        EXPECT_EQ(out.missing, c.missing) << c.tag.substr(0, 120);
    }

    // Several tags in one text: each counted, the text between kept.
    auto out = md::inline_local_images(
        "a<img src=\"vl_assets/images/a.png\">b<img src=\"x/none.png\">c<img src=\"data:,\">d",
        data_);
    EXPECT_EQ(out.html,
              "a<img src=\"data:image/png;base64,cG5nLWE=\">b<img src=\"x/none.png\">c"
              "<img src=\"data:,\">d");
    // The picture file and the "data:," source make two; the path without a file makes the one
    // missing.
    EXPECT_EQ(out.inlined, 2u);
    EXPECT_EQ(out.missing, 1u);
}

TEST_F(InlineImages, MarkdownPicturesAreCountedInTheDocument) {
    // Joins the two steps: Markdown first becomes img tags, then their sources are inlined. The
    // expected tag shows the renderer's own attribute order and closing slash kept, with only the
    // source exchanged.
    auto doc = md::markdown_to_html_document(
        "t", "![a](vl-asset://vl_assets/images/a.png)\n\n![b](vl_assets/images/none.png)\n", data_,
        std::nullopt, md::Layout::Print);
    EXPECT_NE(doc.html.find("<img src=\"data:image/png;base64,cG5nLWE=\" alt=\"a\" />"),
              std::string::npos)
        << doc.html;
    EXPECT_EQ(doc.images_inlined, 1u);
    EXPECT_EQ(doc.images_missing, 1u);
}

}  // namespace
