// The scanners that walk a note's text for links, references and markup,
// on long runs of openings that never close: each opening used to search
// the rest of the text for its close, so 200 KB of "[[" took half a minute.
// Every scanner gives the same answer as on a short text: what the units
// are, and the one real reference after them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "database/links.h"
#include "database/schema_asset_links.h"
#include "services/html_to_markdown.h"
#include "services/markdown_import.h"
#include "services/sync_v1/attachment_scan.h"

namespace {

namespace detail = velmora::database::schema::detail;
using Strings = std::vector<std::string>;

constexpr std::size_t kBytes = 200 * 1024;

std::string repeated(std::string_view unit) {
    std::string text;
    text.reserve(kBytes + unit.size());
    while (text.size() < kBytes) text += unit;
    return text;
}

TEST(HostileText, AttachmentReferencesAfterUnclosedOpenings) {
    using velmora::services::sync_v1::attachment_scan::extract_attachment_refs;
    for (std::string_view unit :
         {"[[", "![[", "[", "![", "[a](", "![a](", "[a](<", "![[a|", "[a](b \""}) {
        const std::string text = repeated(unit) + " ![x](vl_assets/images/1/a.png) [[y]]";
        EXPECT_EQ(extract_attachment_refs(text), Strings{"vl_assets/images/1/a.png"}) << unit;
    }
}

TEST(HostileText, WikiLinksAfterUnclosedOpenings) {
    using velmora::database::links::parse_wiki_links;
    for (std::string_view unit : {"[[", "![[", "[[a]", "[[a|"}) {
        const std::string text = repeated(unit);
        EXPECT_TRUE(parse_wiki_links(text).empty()) << unit;
        auto refs = parse_wiki_links("[[Target]] " + text);
        ASSERT_EQ(refs.size(), 1u) << unit;
        EXPECT_EQ(refs[0].target, "Target");
    }
}

TEST(HostileText, AssetLinkRewritesAfterUnclosedOpenings) {
    for (std::string_view unit : {"](", "[](", "[a](", "](a \"", "http://asset.localhost/x "}) {
        const std::string text = repeated(unit);
        auto normalised = detail::normalise_asset_links(text + " ![p](/d/vl_assets/p.png)");
        EXPECT_TRUE(normalised.text == text + " ![p](vl-asset://vl_assets/p.png)") << unit;
        EXPECT_EQ(normalised.rewritten, 1u) << unit;
    }
    // One scheme all over the text, the other once at its end.
    const std::string urls = repeated("http://asset.localhost/x ");
    auto rewrite = detail::rewrite_asset_protocol_urls(urls + "asset://localhost//d/pdfs/p.pdf");
    EXPECT_TRUE(rewrite.text == urls + "vl-asset://pdfs/p.pdf");
    EXPECT_EQ(rewrite.replaced, 1u);
}

TEST(HostileText, ImportLinksAfterUnclosedOpeningsAndCodeSpans) {
    namespace md = velmora::services::markdown_import;
    // Backtick runs of falling lengths that nothing closes, in one paragraph
    // (after a letter: three backticks at the start of a line open a fence).
    std::string falling = "x";
    for (std::size_t n = 600; n > 0; --n) falling += std::string(n, '`') + "a";
    for (const std::string& text :
         {repeated("[["), repeated("[[a]"), repeated("` "), repeated("`a``"), falling}) {
        auto links = md::find_local_links(text + " ![x](pic.png)");
        ASSERT_EQ(links.size(), 1u) << text.substr(0, 8);
        EXPECT_EQ(links[0].target, "pic.png");
        EXPECT_TRUE(links[0].image);
    }
}

TEST(HostileText, HtmlImportKeepsUnclosedWikiOpeningsEscaped) {
    using velmora::services::html_to_markdown::convert;
    const std::string text = repeated("[[a]");
    std::string escaped;
    for (char c : text) {
        if (c == '[' || c == ']') escaped += '\\';
        escaped += c;
    }
    // (Compared without printing 200 KB on a failure.)
    EXPECT_TRUE(convert("<p>" + text + "</p>") == escaped);
    // The first "]]" closes a link around all of them but the last "]".
    EXPECT_TRUE(convert("<p>[[" + text + "]]</p>") ==
                "[[" + escaped.substr(0, escaped.size() - 2) + "]]\\]");
}

}  // namespace
