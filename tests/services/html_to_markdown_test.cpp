// HTML of the editor's earlier versions converted to Markdown.
#include "services/html_to_markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmora::services::html_to_markdown::convert;

// One conversion. The output must equal `markdown` byte for byte, so blank lines and the missing
// final line feed count too. `name` is only printed when the row fails.
struct Case {
    const char* name;
    std::string html;
    std::string markdown;
};

// Uses EXPECT, not ASSERT, so a failing row does not hide the rows after it. The row's name and
// its HTML are printed with the mismatch, because gtest itself would only point at this one shared
// line.
void expect_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(convert(c.html), c.markdown) << c.name << "\n" << c.html;
    }
}

// Blocks are joined by one blank line and nothing follows the last one. A Markdown heading is a
// single line, so a break inside it turns into a blank. A hash at its end needs a backslash, or it
// would be read as the optional closing marker and vanish. ASCII blanks collapse but a no-break
// space is text: "c &nbsp;d" keeps both its plain blank and U+00A0.
TEST(HtmlToMarkdown, BlocksAndHeadings) {
    expect_cases({
        {"empty", "", ""},
        {"empty paragraph", "<p></p><p><br></p>", ""},
        {"paragraphs", "<p>one</p><p>two</p>", "one\n\ntwo"},
        {"headings", "<h1>Title</h1><h3>Sub <em>part</em></h3>", "# Title\n\n### Sub *part*"},
        {"heading with break", "<h2>a<br>b</h2>", "## a b"},
        {"heading ending in a hash", "<h2>Notes on C #</h2>", "## Notes on C \\#"},
        {"divs are paragraphs", "<div>a</div><div>b</div>", "a\n\nb"},
        {"line breaks", "<p>a<br>b<br/>c</p>", "a\\\nb\\\nc"},
        {"trailing break dropped", "<p>a<br></p>", "a"},
        {"rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
        {"blank runs collapse", "<p>  a \n\t b  </p>", "a b"},
        {"bare text", "just text", "just text"},
        {"unknown tags keep their text", "<p><x-widget>kept</x-widget> <u>under</u></p>",
         "kept under"},
        {"unknown wrapper around blocks", "<section><custom><p>a</p><p>b</p></custom></section>",
         "a\n\nb"},
        {"scripts and styles dropped", "<style>p{}</style><p>a<script>x()</script></p>", "a"},
        {"entities decoded", "<p>a &amp; b &lt; c &nbsp;d</p>", "a & b < c \u00a0d"},
    });
}

// Markdown does not open or close emphasis next to a blank on the inner side, so blanks and breaks
// at the edge are moved out: "<strong> bold </strong>" gives " **bold** ". A code span needs a
// delimiter longer than the backtick run inside it: "a`b" gets two backticks. If the code starts
// with a backtick, a blank is added on both sides to keep it apart from the delimiter.
TEST(HtmlToMarkdown, InlineFormatting) {
    expect_cases({
        {"bold and italic", "<p><strong>b</strong> <b>b2</b> <em>i</em> <i>i2</i></p>",
         "**b** **b2** *i* *i2*"},
        {"strike", "<p><s>a</s> <del>b</del> <strike>c</strike></p>", "~~a~~ ~~b~~ ~~c~~"},
        {"nested", "<p><strong>a <em>b</em></strong></p>", "**a *b***"},
        {"blanks move outside the delimiters", "<p>x<strong> bold </strong>y</p>", "x **bold** y"},
        {"empty emphasis vanishes", "<p>a<strong> </strong>b</p>", "a b"},
        {"break inside bold", "<p><b>a<br></b>b</p>", "**a**\\\nb"},
        {"inline code", "<p>run <code>ls -la</code> now</p>", "run `ls -la` now"},
        {"code with backticks", "<p><code>a`b</code> <code>`x</code></p>", "``a`b`` `` `x ``"},
        {"code is not escaped", "<p><code>*a* [b]</code></p>", "`*a* [b]`"},
    });
}

// A blank or a parenthesis could end the link target early, so both are percent-encoded: "my
// file(1).png" becomes "my%20file%281%29.png". Quotes in a title get a backslash for the same
// reason. When the address is missing, a link still keeps its text, while an image disappears
// together with its alt text.
TEST(HtmlToMarkdown, LinksAndImages) {
    expect_cases({
        {"link", "<p><a href=\"https://example.com/a\">site</a></p>",
         "[site](https://example.com/a)"},
        {"link with title", "<p><a href=\"u\" title=\"say &quot;hi&quot;\">t</a></p>",
         "[t](u \"say \\\"hi\\\"\")"},
        {"link without href keeps its text", "<p><a name=\"x\">anchor</a></p>", "anchor"},
        {"empty link shows its address", "<p><a href=\"https://e.com\"></a></p>",
         "[https://e.com](https://e.com)"},
        {"bold link", "<p><a href=\"u\"><b>x</b></a></p>", "[**x**](u)"},
        {"image", "<p><img src=\"vl-asset://vl_assets/images/a.png\" alt=\"pic\"></p>",
         "![pic](vl-asset://vl_assets/images/a.png)"},
        {"image with blank and parenthesis in its path",
         "<img src=\"http://asset.localhost/my file(1).png\" title=\"T\">",
         "![](http://asset.localhost/my%20file%281%29.png \"T\")"},
        {"image without src", "<p>a<img alt=\"x\">b</p>", "ab"},
        {"linked image", "<a href=\"big.png\"><img src=\"small.png\" alt=\"s\"></a>",
         "[![s](small.png)](big.png)"},
    });
}

// Content below an item is indented by the width of its marker: two columns under "- ", three
// under "1. ". With less, Markdown would end the item. A list placed directly in another list,
// outside an `li`, goes under the item before it. Task state is understood from `data-checked`
// alone, as in the nested case, and from a leading checkbox alone, as in the last one.
TEST(HtmlToMarkdown, Lists) {
    expect_cases({
        {"bullets", "<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
        {"numbers with start", "<ol start=\"9\"><li>a</li><li>b</li></ol>", "9. a\n10. b"},
        {"paragraphs in items", "<ul><li><p>a</p></li><li><p>b</p></li></ul>", "- a\n- b"},
        {"nested",
         "<ul><li><p>a</p><ul><li><p>b</p><ol><li>c</li></ol></li></ul></li><li>d</li></ul>",
         "- a\n  - b\n    1. c\n- d"},
        {"nested under a number", "<ol><li>a<ul><li>b</li></ul></li></ol>", "1. a\n   - b"},
        {"list written into a list", "<ul><li>a</li><ul><li>b</li></ul></ul>", "- a\n  - b"},
        {"second paragraph of an item", "<ul><li><p>a</p><p>b</p></li></ul>", "- a\n\n  b"},
        {"break in an item", "<ul><li>a<br>b</li></ul>", "- a\\\n  b"},
        {"list after a paragraph", "<p>intro</p><ul><li>x</li></ul>", "intro\n\n- x"},
        {"task list",
         "<ul data-type=\"taskList\">"
         "<li data-type=\"taskItem\" data-checked=\"true\"><label><input type=\"checkbox\" "
         "checked><span></span></label><div><p>done</p></div></li>"
         "<li data-type=\"taskItem\" data-checked=\"false\"><label><input "
         "type=\"checkbox\"><span></span></label><div><p>open</p></div></li></ul>",
         "- [x] done\n- [ ] open"},
        {"nested task list",
         "<ul data-type=\"taskList\"><li data-type=\"taskItem\" "
         "data-checked=\"false\"><div><p>a</p>"
         "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><div><p>b</p>"
         "</div></li></ul></div></li></ul>",
         "- [ ] a\n  - [x] b"},
        {"checkbox as first content", "<ul><li><input type=\"checkbox\" checked> x</li></ul>",
         "- [x] x"},
    });
}

// The blank line between quoted paragraphs carries a bare ">", otherwise the quote would split in
// two. A fence must be longer than any backtick run in the code, so three inside need four
// outside. The last line feed of the code adds no empty line. Table rows keep the header's column
// count: a short row is filled with empty cells, and a cell with colspan 2 is followed by one.
TEST(HtmlToMarkdown, QuotesCodeBlocksAndTables) {
    expect_cases({
        {"quote", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
        {"quote with list", "<blockquote><ul><li>x</li></ul></blockquote>", "> - x"},
        {"code block", "<pre><code class=\"language-cpp\">int a;\n  *b = 1;\n</code></pre>",
         "```cpp\nint a;\n  *b = 1;\n```"},
        {"code block with fence inside", "<pre>```\nx\n```</pre>", "````\n```\nx\n```\n````"},
        {"code block with entities", "<pre><code>a &lt; b &amp;&amp; c</code></pre>",
         "```\na < b && c\n```"},
        {"code block in a list", "<ul><li><p>a</p><pre><code>x\ny</code></pre></li></ul>",
         "- a\n\n  ```\n  x\n  y\n  ```"},
        {"table",
         "<table><tbody><tr><th><p>Name</p></th><th>Qty</th></tr>"
         "<tr><td>a|b</td><td><strong>2</strong></td></tr><tr><td>c</td></tr></tbody></table>",
         "| Name | Qty |\n| --- | --- |\n| a\\|b | **2** |\n| c | |"},
        {"table alignment and colspan",
         "<table><tr><th style=\"text-align: center\">a</th><th align=\"right\">b</th></tr>"
         "<tr><td colspan=\"2\">wide</td></tr></table>",
         "| a | b |\n| :---: | ---: |\n| wide | |"},
    });
}

// Escapes are written only where Markdown would otherwise read markup, to keep the text legible.
// "2 * 3" and "snake_case" cannot form emphasis and stay. The backslash in "C:\dir" stands before
// a letter and is literal, while in "a\*" both characters need one, giving "a\\\*". Heading,
// quote, list and rule markers matter only at the start of a line, which includes the line after a
// break and the start of a list item.
TEST(HtmlToMarkdown, TextThatLooksLikeMarkdownIsEscaped) {
    expect_cases({
        {"emphasis characters", "<p>*a* _b_ `c` ~d~</p>", "\\*a\\* \\_b\\_ \\`c\\` \\~d\\~"},
        {"harmless ones stay", "<p>2 * 3 snake_case a < b C:\\dir</p>",
         "2 * 3 snake_case a < b C:\\dir"},
        {"brackets", "<p>[a](b) x]</p>", "\\[a\\](b) x\\]"},
        {"wiki links stay links", "<p>see [[My_Note]] and [[Other|12]]</p>",
         "see [[My_Note]] and [[Other|12]]"},
        {"tags and entities", "<p>&lt;b&gt; &amp;copy; AT&amp;T</p>", "\\<b> \\&copy; AT&T"},
        {"backslash before punctuation", "<p>a\\*</p>", "a\\\\\\*"},
        {"heading marker", "<p># not a heading</p><p>#tag</p>", "\\# not a heading\n\n#tag"},
        {"quote and list markers", "<p>&gt; q</p><p>- x</p><p>+ y</p><p>1. z</p><p>2) w</p>",
         "\\> q\n\n\\- x\n\n\\+ y\n\n1\\. z\n\n2\\) w"},
        {"rule and underline lines", "<p>---</p><p>a<br>===</p>", "\\---\n\na\\\n\\==="},
        {"markers mid-line stay", "<p>a - b # c 1. d</p>", "a - b # c 1. d"},
        {"marker after a break", "<p>a<br># b</p>", "a\\\n\\# b"},
        {"marker inside a list item", "<ul><li>1. x</li></ul>", "- 1\\. x"},
        {"marker after bold is not at a line start", "<p><b>x</b> # y</p>", "**x** # y"},
    });
}

// A converter that called itself for each nested element would need stack in proportion to the
// input's depth, and would crash here instead of failing an expectation. The tags are left open on
// purpose, so elements still open at the end of the input are covered as well.
TEST(HtmlToMarkdown, DeepNestingDoesNotExhaustTheStack) {
    std::string html;
    for (int i = 0; i < 20000; ++i) html += "<span>";
    html += "deep";
    EXPECT_EQ(convert(html), "deep");
    std::string lists;
    for (int i = 0; i < 5000; ++i) lists += "<ul><li>x";
    // Only the survival of the text is checked; the layout of 5000 nested items is left open.
    EXPECT_NE(convert(lists).find('x'), std::string::npos);
}

}  // namespace
