// The text side of the Markdown import: front matter, titles, and which
// links name local files inside the import root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/markdown_import.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace md = velmora::services::markdown_import;

// The title comes from the front matter if it has one, else from the first real heading, else from
// the file name without its extension. A block that is refused as YAML gives no tags or dates and
// counts as note text, so "[unclosed" falls back to "Heading". A block that is accepted but holds
// an unreadable date stays present and loses just that date: 2023-02-30 and "soon" both read as no
// value.
TEST(MarkdownFrontMatter, ReadsTitleTagsAndDatesAndKeepsBadYamlAsText) {
    struct Case {
        const char* name;
        std::string text;
        bool present;
        std::string title;  // through note_title, file "file-name.md"
        std::vector<std::string> tags;
        std::optional<std::string> created;
        std::optional<std::string> updated;
    };
    // Forty opening and forty closing brackets are balanced, valid YAML, so the refusal can come
    // only from how deep they nest. The title then falls back to the heading "H".
    const std::string deep =
        "---\nx: " + std::string(40, '[') + std::string(40, ']') + "\n---\n# H\n";
    // The first case shows the clean-up of tags: a, '#b', a becomes a and b, as the "#" goes and
    // the repeat is dropped. A bare date gets midnight as its time, and 10:11Z gets ":00" for its
    // seconds. The key "date" fills created, and "..." closes a block as well as "---" does.
    const Case cases[] = {
        {"good",
         "---\ntitle: 标题 \ntags: [a, '#b', a]\ncreated: 2024-02-29\nupdated: 2024-03-01 "
         "09:05:07\n---\n# H\n",
         true,
         "标题",
         {"a", "b"},
         "2024-02-29 00:00:00",
         "2024-03-01 09:05:07"},
        {"tags as text, date key, CRLF",
         "---\r\ntags: x, y z\r\ndate: 2023-07-04T10:11Z\r\n...\r\nbody",
         true,
         "file-name",
         {"x", "y z"},
         "2023-07-04 10:11:00",
         std::nullopt},
        {"tag list, invalid dates",
         "---\ntags:\n  - one\n  - two\ncreated: 2023-02-30\nupdated: soon\n---\n",
         true,
         "file-name",
         {"one", "two"},
         std::nullopt,
         std::nullopt},
        {"bad yaml", "---\ntitle: [unclosed\n---\n# Heading\n", false, "Heading", {}, {}, {}},
        {"not a mapping", "---\n- a\n- b\n---\n# Heading\n", false, "Heading", {}, {}, {}},
        {"never closed", "---\ntitle: t\n# Heading\n", false, "Heading", {}, {}, {}},
        {"too deep", deep, false, "H", {}, {}, {}},
        {"none", "Text first\n\n#  Spaced heading ##\n", false, "Spaced heading", {}, {}, {}},
        {"heading in code is no title",
         "```\n# Not this\n```\n# This\n",
         false,
         "This",
         {},
         {},
         {}},
        {"no heading", "#hashtag is no heading\n", false, "file-name", {}, {}, {}},
        {"bom", "\xEF\xBB\xBF---\ntitle: B\n---\n", true, "B", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fm = md::read_front_matter(c.text);
        EXPECT_EQ(fm.present, c.present);
        EXPECT_EQ(md::note_title(fm, c.text, "/x/file-name.md"), c.title);
        EXPECT_EQ(fm.tags, c.tags);
        EXPECT_EQ(fm.created, c.created);
        EXPECT_EQ(fm.updated, c.updated);
        // The offset is checked only for an accepted block, because only then is there something
        // in front of the body to skip.
        if (c.present) {
            EXPECT_GT(fm.body_offset, 0u);
        }
    }
    // A block over the size bound is plain text, whatever it holds.
    std::string huge =
        "---\ntitle: big\nx: \"" + std::string(md::kMaxFrontMatterBytes, 'a') + "\"\n---\n";
    // The block is closed and valid, and its quoted value alone has the length of the bound, so
    // the lines around it push it over.
    EXPECT_FALSE(md::read_front_matter(huge).present);
}

// Targets come back as written, so "my%20pic.png" keeps its percent form here and is decoded only
// by resolve_link_target. The rest holds what follows the target, with its leading blank and
// quotes, as in " 'T'". Web, mail, data, "//host" and "#" links, wiki links, code and escaped
// brackets give nothing.
TEST(MarkdownLinks, FindsLocalTargetsWithBlanksPercentFormsBracketsAndTitles) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> found;  // target, rest
    };
    const Case cases[] = {
        {"![a](img.png)", {{"img.png", ""}}},
        {"![a](my%20pic.png)", {{"my%20pic.png", ""}}},
        {"![a](<my pic.png>)", {{"my pic.png", ""}}},
        {"![a](<my pic.png> \"T\")", {{"my pic.png", " \"T\""}}},
        {"![a](my pic.png)", {{"my pic.png", ""}}},
        {"![a](pic.png 'T')", {{"pic.png", " 'T'"}}},
        {"[doc](files/a (1).pdf)", {{"files/a (1).pdf", ""}}},
        {"[![inner](i.png)](outer.pdf)", {{"outer.pdf", ""}, {"i.png", ""}}},
        {"<img alt=\"x\" src=\"a b.png\">", {{"a b.png", ""}}},
        {"[u](https://x.org/a.png) [m](mailto:a@b) [f](#top) [d](data:x) [p](//host/x)", {}},
        {"[[Wiki]] ![[embed.png]]", {}},
        {"`![c](c.png)` and ``![d](d.png)``", {}},
        {"```\n![c](c.png)\n```\n![e](e.png)", {{"e.png", ""}}},
        {"\\[not](a link.png)", {}},
        {"[broken](no close\n)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto links = md::find_local_links(c.text);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& l : links) {
            got.emplace_back(l.target, l.rest);
            // The range covers the text the note's link replaces.
            EXPECT_LE(l.end, std::string_view(c.text).size());
        }
        // Both lists are sorted so that the order of the finds does not matter, as with the image
        // nested in a link, where the outer and inner targets are both reported.
        std::sort(got.begin(), got.end());
        auto want = c.found;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(MarkdownLinks, ResolvesOnlyRegularFilesInsideTheRoot) {
    test_support::TempDir tmp;
    // The expected paths are built on the canonical root, so a symlink on the way to the temp
    // folder cannot make equal files compare as different.
    const fs::path root = fs::canonical(tmp.path()) / "root";
    fs::create_directories(root / "sub" / "img");
    // This folder is a sibling of the root, so "../../outside/secret.png" seen from root/sub names
    // a file that exists. It is refused for where it lies and not for being absent.
    fs::create_directories(tmp.path() / "outside");
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    touch(root / "sub" / "img" / "a b.png");
    touch(root / "top.png");
    // A real name with "?" in it must win over cutting at the "?": "../q?x.png" finds this file,
    // while "../top.png?raw=1" has no such file and falls back to top.png.
    touch(root / "q?x.png");
    touch(tmp.path() / "outside" / "secret.png");
    // The link's own path lies inside the root and only its target is outside, so a check of the
    // path text alone would let it through.
    fs::create_symlink(tmp.path() / "outside" / "secret.png", root / "sub" / "link.png");
    const fs::path dir = root / "sub";
    struct Case {
        std::string target;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"img/a b.png", root / "sub/img/a b.png"},
        {"img/a%20b.png", root / "sub/img/a b.png"},
        {"./img/../img/a%20b.png", root / "sub/img/a b.png"},
        {"../top.png", root / "top.png"},
        {"../top.png?raw=1", root / "top.png"},
        {"../top.png#frag", root / "top.png"},
        {"../q?x.png", root / "q?x.png"},
        {"../../outside/secret.png", std::nullopt},
        {(root / "top.png").string(), root / "top.png"},
        {(tmp.path() / "outside/secret.png").string(), std::nullopt},
        {"link.png", std::nullopt},
        {"img", std::nullopt},
        {"img/none.png", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(md::resolve_link_target(c.target, dir, root), c.want);
    }
}

}  // namespace
