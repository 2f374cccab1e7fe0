// The page side of web clipping without a network: character sets from the
// header, the <meta> and byte-order marks; the content chosen and cleaned;
// image sources picked, resolved and replaced; and pages the parser would
// choke on refused within the parse budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/web_clip.h"

namespace {

namespace web_clip = velmora::services::web_clip;

// The tests call the clipping functions directly on pages written as string literals. decode_page
// turns raw bytes and a content type into UTF-8 text, extract_clip turns HTML and its address into
// a title, cleaned HTML and a list of image addresses, and replace_image_sources then swaps
// addresses in that HTML. Many expectations are whole output strings, so a change in which tags or
// attributes are kept, or in how they are written, has to be carried over here.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// "中文" in GBK.
const std::string kGbkText = "\xD6\xD0\xCE\xC4";

// A byte-order mark beats the header, the header beats the <meta>, and UTF-8 is what remains when
// none of them names a usable set.
TEST(ClipDecode, TheCharacterSetComesFromTheMarkThenTheHeaderThenTheMeta) {
    struct Case {
        std::string name;
        std::string page;
        std::string content_type;
        std::string expected;
    };
    // These bytes are not valid UTF-8, so the expected 中文 can appear only if the page was really
    // read as GBK.
    const std::string body = "<p>" + kGbkText + "</p>";
    // Marks are removed from the result, while a <meta> stays in it even when it was overruled.
    // The UTF-16 page is built with an explicit length of 8 because it holds zero bytes, at which
    // a plain literal would end. A <meta> that can be read byte by byte cannot be in UTF-16, so
    // that claim is taken as UTF-8. Bytes that do not decode become U+FFFD, and the text around
    // them is kept.
    const Case cases[] = {
        {"header", body, "text/html; charset=GBK", "<p>中文</p>"},
        {"header quoted", body, "text/html; Charset=\"gb2312\"", "<p>中文</p>"},
        {"meta charset", "<meta charset=gbk>" + body, "text/html", "<meta charset=gbk><p>中文</p>"},
        {"meta http-equiv",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">" + body,
         "text/html",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"><p>中文</p>"},
        {"header wins over meta", "<meta charset=\"utf-8\">" + body, "text/html; charset=gbk",
         "<meta charset=\"utf-8\"><p>中文</p>"},
        {"utf-8 mark wins", "\xEF\xBB\xBF<p>中文</p>", "text/html; charset=gbk", "<p>中文</p>"},
        {"utf-16le mark", std::string("\xFF\xFE<\0p\0>\0", 8), "text/html", "<p>"},
        {"no charset is utf-8", "<p>中文</p>", "text/html", "<p>中文</p>"},
        {"bad utf-8 is replaced", "<p>\xFFok</p>", "", "<p>\xEF\xBF\xBDok</p>"},
        {"unknown charset is utf-8", "<p>中文</p>", "text/html; charset=x-no-such-set",
         "<p>中文</p>"},
        {"meta utf-16 is read as utf-8", "<meta charset=utf-16><p>中文</p>", "",
         "<meta charset=utf-16><p>中文</p>"},
        {"bytes that do not decode", "<p>\xD6\xD0\xFF</p>", "text/html; charset=gbk",
         "<p>中\xEF\xBF\xBD</p>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_clip::decode_page(bytes(c.page), c.content_type), c.expected) << c.name;
}

// Wraps extract_clip for pages that should succeed. A failure is recorded and an empty Clip
// returned, so the test goes on. The default address has a folder and a file name, which lets the
// tests tell the ways of resolving relative links apart.
web_clip::Clip clip(const std::string& html,
                    const std::string& url = "https://site.test/a/b.html") {
    auto result = web_clip::extract_clip(html, url);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(web_clip::Clip{});
}

TEST(ClipExtract, TheTitleIsOgTitleThenTitleThenHeadingThenHost) {
    struct Case {
        std::string html;
        std::string title;
    };
    // The first case has <title> before og:title, so the choice does not depend on the order in
    // the page. Runs of white space become one blank, and a heading gives its text without inner
    // tags. The last two cases show the cut at 200: 150 x and 100 y leave 150 x and 50 y.
    const Case cases[] = {
        {"<head><title>T</title><meta property=\"og:title\" content=\" Og \n Title \"></head>",
         "Og Title"},
        {"<head><title>\n  Plain   title </title></head><body><h1>H</h1></body>", "Plain title"},
        {"<body><h1>Heading <b>one</b></h1></body>", "Heading one"},
        {"<body><p>nothing</p></body>", "site.test"},
        {"<head><title>" + std::string(300, 'x') + "</title></head>", std::string(200, 'x')},
        {"<head><title>" + std::string(150, 'x') + std::string(100, 'y') + "</title></head>",
         std::string(150, 'x') + std::string(50, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(clip(c.html).title, c.title) << c.html;
    // Cut on a character, not inside one.
    std::string long_chinese;
    // Each character takes three bytes in UTF-8. The limit counts characters, so 200 of them (600
    // bytes) stay; a limit of 200 bytes would end after 66 characters and two bytes of the next.
    for (int i = 0; i < 250; ++i) long_chinese += "字";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "字";
    EXPECT_EQ(clip("<title>" + long_chinese + "</title>").title, expected);
}

TEST(ClipExtract, TheLargestBlockOfTextWinsOverLinksAndFurniture) {
    std::string story;
    for (int i = 0; i < 4; ++i)
        story += "<p>Sentence number " + std::to_string(i) +
                 " of the story, long enough to count as a paragraph.</p>";
    std::string links;
    // Twelve paragraphs against four in the story, and each long enough to count. Their text is
    // all link text, so length alone must not decide.
    for (int i = 0; i < 12; ++i)
        links += "<p><a href=\"/x\">A link that is as long as a real paragraph of text " +
                 std::to_string(i) + "</a></p>";
    const std::string page = "<body><div id=links>" + links + "</div><div id=story>" + story +
                             "</div><footer><p>Copyright text long enough to be a paragraph of "
                             "its own, in the footer</p></footer></body>";
    auto c = clip(page);
    EXPECT_NE(c.html.find("Sentence number 3"), std::string::npos) << c.html;
    EXPECT_EQ(c.html.find("A link that"), std::string::npos) << c.html;
    EXPECT_EQ(c.html.find("Copyright"), std::string::npos) << c.html;

    // Lines written straight into a container, parted by <br>.
    auto lines = clip(
        "<body><div><a href=/>menu</a></div><div>First line of the text body here<br>"
        "Second line of the text body here</div></body>");
    EXPECT_NE(lines.html.find("First line of the text body here<br>Second"), std::string::npos)
        << lines.html;
    EXPECT_EQ(lines.html.find("menu"), std::string::npos) << lines.html;

    // The article with the most text, whatever scores elsewhere.
    auto article = clip("<body><div>" + story +
                        "</div><article><p>short</p></article>"
                        "<article><p>the longer article</p></article></body>");
    // The <div> holds far more text, but an <article> is taken before any scoring. Of the two
    // articles the longer wins, and its own tag is not part of the result.
    EXPECT_EQ(article.html, "<p>the longer article</p>");
    // <main> is preferred in the same way when the page has no <article>.
    auto main = clip("<body><div>" + story + "</div><main><p>in main</p></main></body>");
    EXPECT_EQ(main.html, "<p>in main</p>");
}

TEST(ClipExtract, ScriptsHandlersAndUnsafeLinksAreDropped) {
    // One article with a sample of each thing to drop, unwrap or keep, so that a single comparison
    // covers them all.
    auto c = clip(
        "<article><p onclick=\"steal()\" style=\"color:red\" class=x>Text &amp; more &lt;b&gt; "
        "\"q\"</p><script>evil()</script><style>p{}</style><noscript>ns</noscript><!-- c -->"
        "<form><p>form text</p></form><nav>nav</nav><header>hd</header><footer>ft</footer>"
        "<aside>as</aside><iframe src=/f></iframe><svg><text>svg</text></svg>"
        "<a href=\"javascript:evil()\">js</a> <a href=\"  /rel?a=1&amp;b=2 \" "
        "onmouseover=x>rel</a> <a href=\"mailto:a@b.test\">mail</a> <a href=\"#sec\">frag</a> <a "
        "href=\"?q=1\">query</a> "
        "<a href=\"data:text/html,x\">data</a><span><em>em</em></span><custom-el>ce</custom-el>"
        "<pre class=\"x language-cpp\"><code class=\"lang-cpp y\">int a;</code></pre>"
        "<table><tr><td colspan=2 rowspan=x align=center onclick=y>cell</td></tr></table>"
        "<ol start=3 type=a><li>three</li></ol></article>");
    // Scripts, styles, forms, navigation, frames and SVG go together with their content, while
    // <span> and the unknown tag go but leave their content. The javascript: and data: links keep
    // their text in an <a> without href. Relative links become absolute, so #sec turns into the
    // page's address plus the fragment. Of the classes only the language ones stay, and rowspan=x
    // goes because it is no number. The <tbody> is added by HTML parsing itself.
    EXPECT_EQ(
        c.html,
        "<p>Text &amp; more &lt;b&gt; \"q\"</p>"
        "<a>js</a> <a href=\"https://site.test/rel?a=1&amp;b=2\">rel</a> "
        "<a href=\"mailto:a@b.test\">mail</a> <a href=\"https://site.test/a/b.html#sec\">frag</a> "
        "<a href=\"https://site.test/a/b.html?q=1\">query</a> "
        "<a>data</a><em>em</em>ce"
        "<pre class=\"language-cpp\"><code class=\"lang-cpp\">int a;</code></pre>"
        "<table><tbody><tr><td colspan=\"2\" align=\"center\">cell</td></tr></tbody></table>"
        "<ol start=\"3\"><li>three</li></ol>");
}

TEST(ClipExtract, ImagesTakeTheirRealSourceResolvedAgainstThePage) {
    // The <base> replaces the page's address for resolving: p1.png lands below /base/, /lazy.png
    // at the root of cdn.test, and //other.test takes just the scheme. Sources for lazy loading
    // win over a data: or spacer placeholder in src.
    auto c = clip(
        "<head><base href=\"https://cdn.test/base/\"></head><article>"
        "<img src=\"p1.png\" alt=\" one \n two \" onerror=x>"
        "<img src=\"data:image/gif;base64,AA\" data-src=\"/lazy.png\">"
        "<img src=\"spacer.gif\" data-original=\"//other.test/orig.jpg\">"
        "<img srcset=\"  set-a.png 2x, set-b.png 1x\">"
        "<img src=\"\" data-srcset=\"ds.png 100w\">"
        "<img src=\"javascript:x\"><img src=\"data:image/png;base64,AAAA\"><img>"
        "<img src=\"p1.png\" title=\"again\">"
        "<img src=\"  /space name/图.png \">"
        "</article>");
    // Ten images give six addresses: three have no usable source, and the second p1.png is a
    // repeat. The last address is trimmed and percent-encoded, with 图 as its three UTF-8 bytes.
    EXPECT_EQ(c.image_urls,
              (std::vector<std::string>{
                  "https://cdn.test/base/p1.png", "https://cdn.test/lazy.png",
                  "https://other.test/orig.jpg", "https://cdn.test/base/set-a.png",
                  "https://cdn.test/base/ds.png", "https://cdn.test/space%20name/%E5%9B%BE.png"}));
    // Images without a usable source must leave no trace of it in the HTML either.
    EXPECT_EQ(c.html.find("javascript"), std::string::npos) << c.html;
    EXPECT_EQ(c.html.find("data:"), std::string::npos) << c.html;
    EXPECT_NE(c.html.find("<img src=\"https://cdn.test/base/p1.png\" alt=\"one two\">"),
              std::string::npos)
        << c.html;
    // The repeat is left out of the list but stays in the HTML, so both places can be replaced
    // later.
    EXPECT_NE(c.html.find("<img src=\"https://cdn.test/base/p1.png\" title=\"again\">"),
              std::string::npos)
        << c.html;

    std::string many = "<article>";
    // Every address is different, so it is the cap and not the removal of repeats that limits the
    // list.
    for (std::size_t i = 0; i < web_clip::kMaxImages + 10; ++i)
        many += "<img src=\"/i" + std::to_string(i) + ".png\">";
    EXPECT_EQ(clip(many + "</article>").image_urls.size(), web_clip::kMaxImages);
}

TEST(ClipExtract, ImageSourcesAreReplacedWhereStored) {
    auto c = clip(
        "<article><p>a<img src=\"/x.png?a=1&b=2\"> b <img src=\"/y.png\"></p>"
        "<p>&lt;img src=\"https://site.test/y.png\"&gt;</p></article>");
    // The map is keyed by the plain address with &, although an attribute in HTML writes it as
    // &amp;, so the two forms have to be matched. y.png is not in the map and keeps its web
    // address. The escaped tag in the second paragraph is text and comes through unchanged.
    std::string html = web_clip::replace_image_sources(
        c.html, {{"https://site.test/x.png?a=1&b=2", "vl-asset://vl_assets/images/1/x.png"}});
    EXPECT_EQ(html,
              "<p>a<img src=\"vl-asset://vl_assets/images/1/x.png\"> b "
              "<img src=\"https://site.test/y.png\"></p>"
              "<p>&lt;img src=\"https://site.test/y.png\"&gt;</p>");
}

TEST(ClipExtract, DeepNestingIsCutToTextAndAPageTheParserChokesOnIsRefused) {
    std::string deep;
    // The tags are left open on purpose; an HTML parser closes them at the end of the input.
    for (int i = 0; i < 400; ++i) deep += "<div>";
    deep += "<p>bottom <b>text</b></p>";
    auto c = clip("<article>" + deep + "</article>");
    // Below the depth limit the content is kept as plain text: the words survive, the <b> around
    // one of them does not.
    EXPECT_NE(c.html.find("bottom text"), std::string::npos);
    EXPECT_EQ(c.html.find("<b>"), std::string::npos);

    // Nested without end, each level makes the parser scan all those above.
    std::string hostile;
    for (int i = 0; i < 400'000; ++i) hostile += "<div>";
    // Called directly, because the clip helper would record the refusal as a failure.
    auto refused = web_clip::extract_clip(hostile, "https://site.test/");
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "网页结构过于复杂（元素嵌套过深或过多），无法剪藏");
}

}  // namespace
