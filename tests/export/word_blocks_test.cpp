// Markdown to Word on the built-in route (no office suite on PATH): what
// python-docx reads back from the real .docx for headings, inline
// formatting, quotes, lists, task boxes, code, tables, links, rules,
// pictures and raw HTML; and pandoc and LibreOffice reading the package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../import/converter_standin.h"
#include "crypto/crypto.h"
#include "services/export_word.h"
#include "test_support.h"
#include "word_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace ew = velmora::services::export_word;
namespace docx = velmora::services::docx;
using test_support::write_file;
using word_test::docx_blocks;
using word_test::Json;
using word_test::run_texts;

// Appended in a loop because the character takes three bytes in UTF-8, and the repeating
// constructor of std::string takes a single char.
const std::string kRule = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "─";
    return s;
}();

// data_ stands for the application's data folder, against which vl_assets paths are resolved; out_
// receives the documents. They are kept apart so that the output is never among the assets.
class WordBlocks : public ::testing::Test {
  protected:
    void SetUp() override { soffice_.hide_every_soffice(); }

    // The Markdown exported without a title; the blocks python-docx reads.
    Json convert(const std::string& markdown, ew::WordExportResult* result = nullptr) {
        // The same file for every call, so a test that hands note.docx to another reader gets the
        // document of its latest convert().
        const fs::path target = out_.path() / "note.docx";
        auto exported =
            ew::export_docx("", markdown, target, data_.path(), std::nullopt, std::nullopt);
        // The error is only read when the check fails, as gtest evaluates the streamed part on
        // failure alone.
        EXPECT_TRUE(exported.has_value()) << exported.error().display();
        if (exported && result) *result = *exported;
        return docx_blocks(target);
    }

    // A document model written out as it stands; the blocks python-docx reads.
    Json dump(const docx::Document& document) {
        // Another name than the one convert() uses, so neither overwrites the other's document
        // within a test.
        const fs::path target = out_.path() / "model.docx";
        auto package = document.package();
        EXPECT_TRUE(package.has_value()) << package.error();
        // A failed package leaves an empty file; the failure has already been recorded above.
        write_file(target, package ? *package : "");
        return docx_blocks(target);
    }

    converter_test::StandInTest soffice_;
    test_support::TempDir data_;
    test_support::TempDir out_;
};

TEST_F(WordBlocks, HeadingAndInlineRunsInSourceOrder) {
    // The line "next" ends in two blanks, which makes a hard break; the line before it ends
    // without them, which makes a soft one.
    Json blocks =
        convert("# Title\n\nplain **bold** plain *it* plain ~~gone~~ ~one~\nnext  \nline\n");
    // A reference into blocks, so blocks has to stay alive and unchanged while it is used.
    const auto& b = blocks["blocks"];
    ASSERT_EQ(b.size(), 2u) << blocks.dump();
    EXPECT_EQ(b[0]["style"], "Heading1");
    EXPECT_EQ(run_texts(b[0]), std::vector<std::string>{"Title"});

    const auto& runs = b[1]["runs"];
    // A run ends wherever the formatting changes, and a break is a run of its own. The checks
    // below rely on these positions: 1 is "bold", 5 is "gone", 8 the soft break, 10 the hard one.
    EXPECT_EQ(run_texts(b[1]),
              (std::vector<std::string>{"plain ", "bold", " plain ", "it", " plain ", "gone", " ",
                                        "one", " ", "next", "\n", "line"}));
    EXPECT_TRUE(runs[1]["bold"]);
    EXPECT_TRUE(runs[3]["italic"]);
    EXPECT_TRUE(runs[5]["strike"]);
    EXPECT_TRUE(runs[7]["strike"]) << "a single tilde strikes through too";
    for (int plain : {0, 2, 4}) {
        EXPECT_FALSE(runs[plain]["bold"] || runs[plain]["italic"] || runs[plain]["strike"])
            << plain;
    }
    EXPECT_EQ(runs[8]["text"], " ") << "a soft break is a blank";
    EXPECT_EQ(runs[10]["breaks"], 1) << "a hard break is a line break";
}

TEST_F(WordBlocks, QuotesListsAndTaskBoxesAreIndentedAndMarked) {
    // The second numbered list starts at 3, to show that the source's numbers are kept and not
    // counted anew from 1.
    Json blocks = convert(
        "> quoted\n\n"
        "- a\n- b\n  1. c\n  2. d\n\n"
        "text\n\n"
        "3. three\n4. four\n\n"
        "text\n\n"
        "- [x] done\n- [ ] open\n");
    // List items stand 360 in for each level, so "c" and "d", one level down, are at 720. A quote
    // is at 720 on its first level. The value -1 stands for a paragraph without any indent.
    struct Expect {
        std::vector<std::string> runs;
        int indent;
    } expected[] = {
        {{"quoted"}, 720},           {{"• ", "a"}, 360},          {{"• ", "b"}, 360},
        {{"1. ", "c"}, 720},         {{"2. ", "d"}, 720},         {{"text"}, -1},
        {{"3. ", "three"}, 360},     {{"4. ", "four"}, 360},      {{"text"}, -1},
        {{"• ", "☑ ", "done"}, 360}, {{"• ", "☐ ", "open"}, 360},
    };
    const auto& b = blocks["blocks"];
    // Has to stop the test, since the loop uses the same index for both lists.
    ASSERT_EQ(b.size(), std::size(expected)) << blocks.dump();
    // Markers and task boxes are ordinary text in runs of their own, ahead of the item's text: "•
    // ", "☑ ", "done".
    for (std::size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(run_texts(b[i]), expected[i].runs) << i;
        if (expected[i].indent < 0)
            EXPECT_EQ(b[i]["indent"], nullptr) << i;
        else
            EXPECT_EQ(b[i]["indent"], expected[i].indent) << i;
    }
}

TEST_F(WordBlocks, CodeIsCourierNew) {
    Json blocks =
        convert("```rust\na\n\nb\n```\n\nsee `x()` and [a `y` link](https://example.com)\n");
    const auto& b = blocks["blocks"];
    // Three lines of code and one paragraph. Each line of a code block becomes a paragraph, the
    // blank one included.
    ASSERT_EQ(b.size(), 4u) << blocks.dump();
    const char* lines[] = {"a", "", "b"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b[i]["indent"], 360) << i;
        // The blank line still carries one run with empty text, so it keeps the code font.
        ASSERT_EQ(b[i]["runs"].size(), 1u) << i;
        const auto& run = b[i]["runs"][0];
        EXPECT_EQ(run["text"], lines[i]);
        EXPECT_EQ(run["ascii"], "Courier New");
        // Word picks the font by script, so Chinese text in code would fall back to another font
        // if only the ascii one were set.
        EXPECT_EQ(run["eastAsia"], "Courier New");
        EXPECT_EQ(run["size"], 20);
    }
    const auto& runs = b[3]["runs"];
    // The link's text is split in three, as the code within it needs a font of its own.
    ASSERT_EQ(run_texts(b[3]),
              (std::vector<std::string>{"see ", "x()", " and ", "a ", "y", " link"}));
    EXPECT_EQ(runs[1]["ascii"], "Courier New");
    EXPECT_EQ(runs[1]["color"], "c7254e");
    EXPECT_EQ(runs[1]["underline"], nullptr);
    EXPECT_EQ(runs[3]["color"], "0563c1");
    EXPECT_EQ(runs[3]["underline"], "single");
    // Both formats want a colour here: the link's wins, while the font of the code stays.
    EXPECT_EQ(runs[4]["color"], "0563c1") << "code inside a link is blue";
    EXPECT_EQ(runs[4]["ascii"], "Courier New");
}

TEST_F(WordBlocks, TablesRulesAndLinksWithoutTargets) {
    // The size matters for the check below: 20 by 10 pixels.
    write_file(data_.path() / "vl_assets/images/cell.png", word_test::png(20, 10));
    Json blocks = convert(
        "| head |\n|---|\n| `code` |\n| ![pic](vl-asset://vl_assets/images/cell.png) |\n\n"
        "---\n\n[page](https://example.com/page)\n");
    const auto& b = blocks["blocks"];
    // The picture, the table, the empty paragraph after it, the rule and the link's paragraph.
    ASSERT_EQ(b.size(), 5u) << blocks.dump();
    // The picture of a cell stands before the table; its alt text is the cell.
    ASSERT_EQ(b[0]["runs"].size(), 1u);
    // Sizes are in EMU, 9525 to a pixel at 96 dots per inch: 20 × 9525 = 190500 and 10 × 9525 =
    // 95250.
    EXPECT_EQ(b[0]["runs"][0]["pictures"], Json::parse("[[190500, 95250]]"));
    EXPECT_EQ(b[1]["type"], "table");
    EXPECT_EQ(b[1]["rows"], Json::parse(R"([["head"], ["code"], ["pic"]])"));
    EXPECT_EQ(b[2]["runs"], Json::array()) << "an empty paragraph follows the table";
    EXPECT_EQ(run_texts(b[3]), std::vector<std::string>{kRule});

    ASSERT_EQ(b[4]["runs"].size(), 1u);
    // The link keeps its look, blue and underlined, although its address is not written as a
    // hyperlink.
    EXPECT_EQ(b[4]["runs"][0]["color"], "0563c1");
    EXPECT_EQ(b[4]["runs"][0]["underline"], "single");
    // No hyperlink anywhere: pandoc finds no link.
    EXPECT_EQ(word_test::pandoc_ast(out_.path() / "note.docx").dump().find("\"Link\""),
              std::string::npos);
}

TEST_F(WordBlocks, PicturesAreSizedOrReplacedByAPlaceholder) {
    // Holds a valid picture outside the data folder, so only its location can be the reason for
    // leaving it out.
    test_support::TempDir outside;
    write_file(data_.path() / "vl_assets/images/small.png", word_test::png(100, 50));
    write_file(data_.path() / "vl_assets/images/wide.png", word_test::png(600, 300));
    write_file(data_.path() / "vl_assets/images/drawing.svg",
               "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
    // The signature is right but nothing that follows is a picture, so a check of the first bytes
    // alone would let it through.
    write_file(data_.path() / "vl_assets/images/broken.png", "\x89PNG\r\n\x1a\nbroken");
    write_file(outside.path() / "secret.png", word_test::png(10, 10));
    const std::string tiny = word_test::png(4, 2);
    // A picture carried within the Markdown itself, with no file behind it.
    const std::string data_url =
        "data:image/png;base64," +
        velmora::crypto::base64_encode(
            {reinterpret_cast<const std::uint8_t*>(tiny.data()), tiny.size()});
    const std::string outside_url = "file://" + (outside.path() / "secret.png").string();

    ew::WordExportResult result;
    Json blocks = convert(
        "![small](vl-asset://vl_assets/images/small.png)\n\n"
        "![wide](vl_assets/images/wide.png)\n\n"
        "![tiny](" +
            data_url +
            ")\n\n"
            "![gone](vl-asset://vl_assets/images/none.png)\n\n"
            "![](" +
            outside_url +
            ")\n\n"
            "![](vl_assets/images/drawing.svg)\n\n"
            "![](vl_assets/images/broken.png)\n\n"
            "![](data:image/png,abc)\n\n"
            "![](data:image/png;base64,@@@)\n",
        &result);
    // small.png, wide.png and the data URL.
    EXPECT_EQ(result.images_embedded, 3u);
    // The absent file, the file outside the data folder, the SVG, the broken PNG, the data URL
    // without base64 and the one whose base64 cannot be decoded.
    EXPECT_EQ(result.images_missing, 6u);

    const auto& b = blocks["blocks"];
    // A picture and its alt text are two blocks, so the first three pictures are at 0, 2 and 4.
    auto picture = [&](std::size_t i) { return b[i]["runs"][0]["pictures"]; };
    ASSERT_GE(b.size(), 8u) << blocks.dump();
    // 100 × 9525 = 952500 and 50 × 9525 = 476250: a picture that fits keeps its size.
    EXPECT_EQ(picture(0), Json::parse("[[952500, 476250]]"));
    EXPECT_EQ(run_texts(b[1]), std::vector<std::string>{"small"}) << "the alt text follows";
    // 600 pixels would be 5715000 wide. The width is held at 5400000 and the height shrinks by the
    // same factor, from 2857500 to 2700000, so the proportions stay.
    EXPECT_EQ(picture(2), Json::parse("[[5400000, 2700000]]"));
    EXPECT_EQ(picture(4), Json::parse("[[38100, 19050]]"));

    // The placeholders, in order, each an italic grey run with the source.
    std::vector<std::string> placeholders;
    for (const auto& block : b) {
        // The alt texts are single runs too; the italics tell a placeholder from them.
        if (block["runs"].size() != 1 || !block["runs"][0]["italic"]) continue;
        EXPECT_EQ(block["runs"][0]["color"], "999999");
        placeholders.push_back(block["runs"][0]["text"]);
    }
    // The source is shown exactly as the Markdown has it, so the reader can find the link again.
    EXPECT_EQ(placeholders, (std::vector<std::string>{
                                "[图片缺失: vl-asset://vl_assets/images/none.png]",
                                "[图片缺失: " + outside_url + "]",
                                "[图片缺失: vl_assets/images/drawing.svg]",
                                "[图片缺失: vl_assets/images/broken.png]",
                                "[图片缺失: data:image/png,abc]",
                                "[图片缺失: data:image/png;base64,@@@]",
                            }));
    auto texts = word_test::paragraph_texts(blocks);
    auto gone =
        std::find(texts.begin(), texts.end(), "[图片缺失: vl-asset://vl_assets/images/none.png]");
    ASSERT_NE(gone, texts.end());
    EXPECT_EQ(*(gone + 1), "gone") << "the alt text follows the placeholder";
}

// A block of raw HTML is turned into Markdown and goes through the writer again, which is why its
// bold text comes out as a bold run.
TEST_F(WordBlocks, RawHtmlIsReadBackAsMarkdown) {
    Json blocks = convert("before\n\n<p>plain <b>bold</b></p>\n\nafter\n");
    const auto& b = blocks["blocks"];
    ASSERT_EQ(b.size(), 3u) << blocks.dump();
    EXPECT_EQ(run_texts(b[1]), (std::vector<std::string>{"plain ", "bold"}));
    EXPECT_FALSE(b[1]["runs"][0]["bold"]);
    EXPECT_TRUE(b[1]["runs"][1]["bold"]);

    // Three converted blocks deep, a block keeps only its text.
    ew::WordWriterState state(data_.path());
    // Set by hand to reach the depth limit without nesting any HTML. export_docx offers no way in
    // for this, so the test calls the writer's steps itself.
    state.html_depth = 4;
    docx::Document document;
    ew::write_markdown_blocks(state, "<div>\n<b>deep</b> <i>text</i>\n</div>\n", document);
    // The state can still hold an open HTML block and an open paragraph when the Markdown ends;
    // the two flushes write them to the model before it is packaged.
    ew::flush_html_block(state, document);
    ew::flush_paragraph(state, document);
    Json deep = dump(document);
    ASSERT_EQ(deep["blocks"].size(), 1u) << deep.dump();
    // One run with the tags gone and the blank between the two words kept.
    EXPECT_EQ(run_texts(deep["blocks"][0]), std::vector<std::string>{"deep text"});
    EXPECT_FALSE(deep["blocks"][0]["runs"][0]["bold"]);

    // A block that converts to nothing writes nothing.
    blocks = convert("<div>   </div>\n\n<script>x()</script>\n");
    EXPECT_EQ(blocks["blocks"], Json::array()) << blocks.dump();
}

TEST_F(WordBlocks, FrontMatterIsLeftOutAndTheTitleLeadsTheDocument) {
    Json blocks = convert("---\ntitle: hidden\n---\nbody\n");
    // The whole list is compared, so neither the key nor the fences of the front matter can slip
    // through as text.
    EXPECT_EQ(word_test::paragraph_texts(blocks), std::vector<std::string>{"body"});

    const fs::path target = out_.path() / "titled.docx";
    // The body HTML is passed on purpose: this route writes from the Markdown and must not let it
    // in.
    ASSERT_TRUE(
        ew::export_docx("Plan", "body", target, data_.path(), "<p>ignored</p>", std::nullopt));
    Json titled = docx_blocks(target);
    const auto& b = titled["blocks"];
    ASSERT_EQ(b.size(), 2u) << titled.dump();
    EXPECT_EQ(b[0]["style"], "Heading1");
    EXPECT_EQ(b[0]["runs"][0]["text"], "Plan");
    // The title carries bold and a size of its own on top of the heading style.
    EXPECT_TRUE(b[0]["runs"][0]["bold"]);
    EXPECT_EQ(b[0]["runs"][0]["size"], 48);
    EXPECT_EQ(run_texts(b[1]), std::vector<std::string>{"body"}) << "the body HTML is ignored";
}

// Input that would take one stack frame per level in a recursive reader, or grow out of hand in a
// slow one. What counts is that the export returns and the file can be read; the content is not
// checked beyond that.
TEST_F(WordBlocks, DeepOrHugeInputEndsWithADocument) {
    std::string deep(100000, '>');
    deep += " x\n\n";
    // The indent runs from 0 to 78 blanks and starts over every 40 items, so the list keeps
    // growing deep and falling back.
    for (int i = 0; i < 5000; ++i)
        deep += std::string(static_cast<std::size_t>(i % 40) * 2, ' ') + "- i\n";
    // Delimiters that have to be paired up: emphasis marks here and link brackets on the next
    // line.
    deep += std::string(50000, '*') + "a" + std::string(50000, '*') + "\n\n";
    deep += std::string(20000, '[') + "x" + std::string(20000, ']') + "\n";
    ew::WordExportResult result;
    Json blocks = convert(deep, &result);
    EXPECT_FALSE(blocks["blocks"].empty());
}

TEST_F(WordBlocks, ReadersAcceptTheDocument) {
    write_file(data_.path() / "vl_assets/images/p.png", word_test::png(64, 32));
    // The blocks are not needed; the call is made for the file it leaves in out_.
    convert(
        "# Heading\n\n## Sub\n\n- one\n- two\n\n1. first\n2. second\n\n"
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n![p](vl_assets/images/p.png)\n\n"
        "```\ncode 中文\n```\n\n> quote\n");
    const fs::path docx_file = out_.path() / "note.docx";

    // pandoc sees the headings, the table and the picture; list items are
    // plain paragraphs with their marker (no Word numbering is used).
    Json ast = word_test::pandoc_ast(docx_file);
    auto kinds = word_test::pandoc_block_kinds(ast);
    // Exactly two: the code, the quote and the list items must not pass for headings.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Header"), 2) << ast.dump();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Table"), 1) << ast.dump();
    const std::string text = ast.dump();
    EXPECT_NE(text.find("\"Image\""), std::string::npos);
    // pandoc splits text at blanks, so a marker shows up as a quoted string of its own.
    EXPECT_NE(text.find("\"•\""), std::string::npos);
    EXPECT_NE(text.find("\"1.\""), std::string::npos);

    // LibreOffice opens it and prints it as a PDF.
    velmora::services::converter::reset_converter_status_for_tests();
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // SetUp hid every office suite, so the remembered status is dropped and PATH points at the
    // system's folders before this lookup.
    auto found = velmora::services::converter::converter_status();
    ASSERT_TRUE(found.has_value()) << "soffice is not installed";
    // A profile of its own keeps the run away from the user's settings and from an instance that
    // is already open on them.
    test_support::TempDir profile;
    auto ran =
        word_test::run(found->program, {"-env:UserInstallation=file://" + profile.path().string(),
                                        "--headless", "--convert-to", "pdf", "--outdir",
                                        out_.path().string(), docx_file.string()});
    EXPECT_EQ(ran.code, 0) << ran.output;
    // LibreOffice names the result after the input, note.docx becoming note.pdf. The exit code
    // alone does not show that a PDF was written.
    EXPECT_TRUE(test_support::read_file(out_.path() / "note.pdf").starts_with("%PDF"))
        << ran.output;
}

}  // namespace
