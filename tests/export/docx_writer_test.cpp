// The .docx writer against real readers: xmllint for every XML part,
// python-docx for the exact properties, pandoc for what a converter sees and
// LibreOffice for opening the package at all. One sample document carries
// every kind of content the Word export writes; the pictures are made here
// with the encoders of the image libraries.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "services/docx.h"
#include "test_support.h"
#include "util/byte_view.h"
#include "util/child_process.h"

namespace {

namespace fs = std::filesystem;
namespace docx = velmora::services::docx;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;
using velmora::util::byte_view;

// ---- image bytes made with the encoders ----

// A w × h picture of distinct RGBA pixels.
std::vector<std::uint8_t> pixels(int w, int h) {
    // The casts wrap at 256, so i = 7 gives a red of 280 - 256 = 24. Green and blue each run
    // through 256 different values, which keeps the pixels distinct up to 16 × 16, the largest
    // picture made here.
    std::vector<std::uint8_t> out;
    for (int i = 0; i < w * h; ++i) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(i * 40), static_cast<std::uint8_t>(200 - i),
                    static_cast<std::uint8_t>(i * 7), 255});
    }
    return out;
}

// Matches the callback type of stb_image_write. The encoder may deliver a picture in several
// pieces, so each is appended; context must point to a std::string.
void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

std::string png_image(int w, int h) {
    std::string out;
    auto rgba = pixels(w, h);
    // The last argument is the stride in bytes: four channels per pixel and no padding between
    // rows.
    stbi_write_png_to_func(append_bytes, &out, w, h, 4, rgba.data(), w * 4);
    return out;
}

std::string jpeg_image(int w, int h) {
    std::string out;
    auto rgba = pixels(w, h);
    // 90 is the JPEG quality. JPEG has no alpha channel, so the fourth channel is dropped.
    stbi_write_jpg_to_func(append_bytes, &out, w, h, 4, rgba.data(), 90);
    return out;
}

std::string bmp_image(int w, int h) {
    std::string out;
    auto rgba = pixels(w, h);
    stbi_write_bmp_to_func(append_bytes, &out, w, h, 4, rgba.data());
    return out;
}

std::string webp_image(int w, int h) {
    auto rgba = pixels(w, h);
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGBA(rgba.data(), w, h, w * 4, 90, &encoded);
    // The encoder allocates the buffer and the caller owns it. The bytes are copied into the
    // string before WebPFree releases them.
    std::string out(reinterpret_cast<const char*>(encoded), size);
    WebPFree(encoded);
    return out;
}

// The smallest GIF: one transparent pixel.
const std::string kGif1x1(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// Width and height of PNG bytes as stb_image reads them (0 × 0 when not).
std::pair<int, int> png_size(const std::string& png) {
    int w = 0, h = 0, channels = 0;
    // stb_image also recognises other formats, so without the signature check a picture left as
    // JPEG or BMP would pass as PNG.
    if (!png.starts_with("\x89PNG\r\n\x1a\n")) return {0, 0};
    // This reads only the header; it proves the size, not that the pixels decode.
    if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                               static_cast<int>(png.size()), &w, &h, &channels)) {
        return {0, 0};
    }
    return {w, h};
}

// ---- the package and the tools that read it ----

// The text of every member of a ZIP archive given as bytes, by name.
std::vector<std::pair<std::string, std::string>> zip_members(const std::string& archive) {
    // An archive that cannot be opened gives an empty list, which the callers notice through the
    // names they miss.
    std::vector<std::pair<std::string, std::string>> members;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller, so archive must stay alive and unchanged until
    // zip_close.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    // ZIP_CHECKCONS makes the opening fail when the local headers and the central directory
    // disagree, so each use of this helper also tests the package's structure.
    zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    zip_error_fini(&error);
    if (!za) {
        // A successful open passes the source to the archive, and zip_close releases it. Only
        // after a failed open does it still belong to this function.
        if (source) zip_source_free(source);
        return members;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, i, 0, &st) != 0) continue;
        std::string text(st.size, '\0');
        if (zip_file_t* file = zip_fopen_index(za, i, 0)) {
            const auto n = zip_fread(file, text.data(), st.size);
            // zip_fread returns -1 on an error, which becomes an empty text; a short read keeps
            // just the bytes that arrived.
            text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            zip_fclose(file);
        }
        members.emplace_back(st.name, std::move(text));
    }
    zip_close(za);
    return members;
}

// A missing member and an empty one both give "". Every call opens and unpacks the whole archive
// again, so keep the result when several checks need it.
std::string member(const std::string& archive, std::string_view name) {
    for (auto& [n, text] : zip_members(archive)) {
        if (n == name) return text;
    }
    return "";
}

struct ToolRun {
    // Stays -1 when the program could not be started; output then holds the reason instead of the
    // tool's text.
    int exit_code = -1;
    std::string output;  // standard output and error, lines joined by "\n"
};

ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
    ToolRun run;
    auto child = velmora::util::ChildProcess::start(
        program, args, dir, velmora::util::ChildProcess::ErrorOutput::WithOutput);
    if (!child) {
        run.output = child.error();
        return run;
    }
    // Closes the tool's standard input, so a program that reads from it meets the end at once and
    // does not wait until the deadline.
    child->close_input();
    // One deadline covers the whole output and is not renewed for each line.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    // The limit of 64 << 20, or 64 MiB, is generous because the JSON answers can arrive as a
    // single line. Any status other than Ok ends the loop, and the exit code is then left to
    // finish.
    while (child->read_line(line, 64 << 20, deadline) ==
           velmora::util::ChildProcess::IoStatus::Ok) {
        run.output += line + "\n";
    }
    run.exit_code = child->finish(std::chrono::seconds(10));
    return run;
}

// Prints the paragraphs, pictures and tables of a .docx as python-docx
// reads them, as one JSON object.
constexpr const char* kPythonDocxReader = R"PY(
import json, sys
import docx
from docx.oxml.ns import qn

def run_record(run):
    rpr = run._r.rPr
    fonts = rpr.rFonts if rpr is not None else None
    u = rpr.find(qn("w:u")) if rpr is not None else None
    return {
        "text": run.text,
        "bold": bool(run.bold), "italic": bool(run.italic), "strike": bool(run.font.strike),
        "size": int(run.font.size.pt * 2) if run.font.size is not None else None,
        "color": str(run.font.color.rgb) if run.font.color.rgb is not None else None,
        "underline": u.get(qn("w:val")) if u is not None else None,
        "ascii": fonts.get(qn("w:ascii")) if fonts is not None else None,
        "east_asia": fonts.get(qn("w:eastAsia")) if fonts is not None else None,
    }

def paragraph_record(p):
    indent = p.paragraph_format.left_indent
    return {"style": p.style.style_id, "style_name": p.style.name,
            "indent": indent.twips if indent is not None else None,
            "text": p.text, "runs": [run_record(r) for r in p.runs]}

d = docx.Document(sys.argv[1])
tables = []
for t in d.tables:
    rows = [[c.text for c in (docx.table._Cell(tc, t) for tc in tr.tc_lst)] for tr in t._tbl.tr_lst]
    tables.append({"columns": len(t._tbl.tblGrid.gridCol_lst), "rows": rows})
print(json.dumps({
    "paragraphs": [paragraph_record(p) for p in d.paragraphs],
    "pictures": [{"cx": s.width, "cy": s.height} for s in d.inline_shapes],
    "tables": tables,
}, ensure_ascii=False))
)PY";

docx::Paragraph text_paragraph(std::string_view text) {
    // The std::move around each chain lets the finished object be moved out of the temporary,
    // where a copy would duplicate its runs and picture bytes.
    return std::move(docx::Paragraph().add_run(std::move(docx::Run().add_text(text))));
}

docx::Picture picture(const std::string& bytes, std::uint64_t cx, std::uint64_t cy) {
    auto made = docx::picture_from_bytes(byte_view(bytes), cx, cy);
    // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and an
    // empty picture lets the caller go on.
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? std::move(*made) : docx::Picture{};
}

docx::Paragraph picture_paragraph(docx::Picture p) {
    return std::move(docx::Paragraph().add_run(std::move(docx::Run().add_picture(std::move(p)))));
}

// Both names are given because a run stores its Latin and its East Asian font separately, and the
// python-docx test checks the two.
const docx::RunFonts kCodeFonts{"Courier New", "Courier New"};

// Every kind of content the Word export writes, and text that XML cannot
// carry as it is.
docx::Document sample_document() {
    // The tests address paragraphs by position: 0 to 5 are the headings, 6 the formatted runs, 7
    // the quote, 8 the code, 10 the line break and 11 the mixed line ends. A paragraph inserted
    // before these shifts the indices in the python-docx test.
    docx::Document doc;
    for (int level = 1; level <= 6; ++level) {
        doc.add_paragraph(std::move(
            docx::Paragraph()
                .style("Heading" + std::to_string(level))
                .add_run(std::move(docx::Run().add_text("标题 " + std::to_string(level))))));
    }
    // Almost every run carries a formatting of its own, so a property that leaks into the next run
    // shows up there. The reader's test expects these seven runs in this order.
    doc.add_paragraph(std::move(
        docx::Paragraph()
            .add_run(std::move(docx::Run().add_text("plain ")))
            .add_run(std::move(docx::Run().add_text("bold").bold()))
            .add_run(std::move(docx::Run().add_text("italic").italic()))
            .add_run(std::move(docx::Run().add_text("struck").strike()))
            .add_run(std::move(docx::Run().add_text("code").fonts(kCodeFonts).color("c7254e")))
            .add_run(std::move(docx::Run().add_text("link").color("0563c1").underline("single")))
            .add_run(std::move(docx::Run().add_text("big").size(48).bold()))));
    // Indents are in twentieths of a point: 720 is 36 pt, or half an inch.
    doc.add_paragraph(std::move(text_paragraph("quote").indent_left(720)));
    doc.add_paragraph(std::move(docx::Paragraph().indent_left(360).add_run(
        std::move(docx::Run().add_text("int x = 1; // <&>\"'").fonts(kCodeFonts).size(20)))));
    // Forbidden controls, a non-character and bytes that are not UTF-8.
    doc.add_paragraph(
        text_paragraph(std::string("bell\x07nul", 8) + "\x1b[0m\xef\xbf\xbf" + "bad\xff\xc3(end"));
    doc.add_paragraph(std::move(docx::Paragraph().add_run(
        std::move(docx::Run().add_text("line one").add_break().add_text("line two")))));
    // Holds all three line endings. CR LF must count as one break, not two, so the text is read
    // back as a, tab, b and then c, d and e on lines of their own.
    doc.add_paragraph(text_paragraph("a\tb\r\nc\rd\ne"));
    // Sizes are in EMU, 914400 to the inch, which makes 9525 per pixel at 96 dpi: 4 × 3 pixels
    // become 38100 × 28575. The next two pictures get sizes unrelated to their pixels, so scaling
    // is covered too.
    doc.add_paragraph(picture_paragraph(picture(png_image(4, 3), 38100, 28575)));
    doc.add_paragraph(picture_paragraph(picture(jpeg_image(8, 8), 5400000, 5400000)));
    doc.add_paragraph(picture_paragraph(picture(kGif1x1, 4000000, 3000000)));
    doc.add_paragraph(picture_paragraph(picture(webp_image(6, 2), 57150, 19050)));

    docx::Table table;
    auto cell = [](std::string_view text) { return docx::TableCell{{text_paragraph(text)}}; };
    table.rows.push_back({{cell("名称"), cell("值")}});
    // The second cell has no paragraph at all, unlike a cell with empty text. The writer has to
    // supply one, as WordprocessingML requires a paragraph in every cell.
    table.rows.push_back({{cell("a < b"), docx::TableCell{}}});
    // One cell fewer than the other rows; the reader's test expects the row to stay short while
    // the grid keeps two columns.
    table.rows.push_back({{cell("short")}});
    doc.add_table(std::move(table));
    doc.add_paragraph(docx::Paragraph());
    return doc;
}

// The package is built once for the suite and shared by its tests, which must not change it. They
// may add files of their own to the common folder.
class DocxWriter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto bytes = sample_document().package();
        // If packaging fails, this returns before the pointers are set, and they stay null.
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        package_ = new std::string(std::move(*bytes));
        dir_ = new test_support::TempDir();
        write_file(dir_->path() / "sample.docx", *package_);
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works after a set-up that stopped
        // early.
        delete package_;
        delete dir_;
        package_ = nullptr;
        dir_ = nullptr;
    }
    static fs::path docx_path() { return dir_->path() / "sample.docx"; }

    static std::string* package_;
    static test_support::TempDir* dir_;
};
std::string* DocxWriter::package_ = nullptr;
test_support::TempDir* DocxWriter::dir_ = nullptr;

TEST_F(DocxWriter, EveryXmlPartIsWellFormedAndCarriesNoForbiddenCharacter) {
    auto members = zip_members(*package_);
    std::vector<std::string> names;
    for (auto& [name, text] : members) names.push_back(name);
    // The last two names show that pictures are numbered from 1 and stored as PNG: the fourth one
    // went in as WebP.
    for (const char* required :
         {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml",
          "word/_rels/document.xml.rels", "word/media/image1.png", "word/media/image4.png"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
    }
    int xml_parts = 0;
    for (auto& [name, text] : members) {
        if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
        ++xml_parts;
        const fs::path file = dir_->path() / "parts" / name;
        write_file(file, text);
        // With --noout xmllint only parses, and its exit code is not 0 when the part is malformed.
        auto lint = run_tool("/usr/bin/xmllint", {"--noout", file.string()}, dir_->path());
        EXPECT_EQ(lint.exit_code, 0) << name << ": " << lint.output;
    }
    // These are exactly the five XML and .rels names required above, so a new part in the package
    // has to be added to this count.
    EXPECT_EQ(xml_parts, 5);

    // The broken bytes are replaced one by one: 0xFF can never occur in UTF-8, and 0xC3 opens a
    // two-byte sequence that "(" does not continue. That gives two U+FFFD, and the bracket itself
    // survives.
    const std::string document = member(*package_, "word/document.xml");
    for (unsigned char c = 0; c < 0x20; ++c) {
        // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
        // allows.
        if (c == '\t' || c == '\n' || c == '\r') continue;
        EXPECT_EQ(document.find(static_cast<char>(c)), std::string::npos) << int(c);
    }
    EXPECT_EQ(document.find("\xef\xbf\xbf"), std::string::npos);
    // The controls are gone, invalid bytes became U+FFFD, markup is escaped.
    EXPECT_NE(document.find("bellnul[0mbad\xef\xbf\xbd\xef\xbf\xbd(end"), std::string::npos);
    // Quotes need no escaping in element text, so they are expected unchanged beside the escaped
    // signs.
    EXPECT_NE(document.find("int x = 1; // &lt;&amp;&gt;\"'"), std::string::npos);
    // Each picture has its own drawing id.
    for (const char* id :
         {"docPr id=\"1\"", "docPr id=\"2\"", "docPr id=\"3\"", "docPr id=\"4\""}) {
        EXPECT_NE(document.find(id), std::string::npos) << id;
    }
}

TEST_F(DocxWriter, PythonDocxReadsStylesIndentsRunsPicturesAndTable) {
    write_file(dir_->path() / "read_docx.py", kPythonDocxReader);
    auto read =
        run_tool("/usr/bin/python3",
                 {(dir_->path() / "read_docx.py").string(), docx_path().string()}, dir_->path());
    // Must stop here on a failure, since an error text is no JSON and the parse below would throw.
    // Standard error is part of the output, so a warning printed there would disturb the parse as
    // well.
    ASSERT_EQ(read.exit_code, 0) << read.output;
    const json doc = json::parse(read.output);
    const json& paragraphs = doc["paragraphs"];
    // Guards the fixed indices below, the highest of which is 11.
    ASSERT_GE(paragraphs.size(), 13u);
    for (int level = 1; level <= 6; ++level) {
        const json& p = paragraphs[level - 1];
        EXPECT_EQ(p["style"], "Heading" + std::to_string(level));
        EXPECT_EQ(p["style_name"], "Heading " + std::to_string(level));
        EXPECT_EQ(p["text"], "标题 " + std::to_string(level));
    }

    const json& runs = paragraphs[6]["runs"];
    ASSERT_EQ(runs.size(), 7u);
    struct Expected {
        const char* text;
        bool bold, italic, strike;
        // A null means that the run has no such property, so the writer must leave it out rather
        // than write a default.
        json size, color, underline, ascii;
    };
    // python-docx prints colours in upper case, so c7254e returns as C7254E. The size is in half
    // points, as it was given: 48 is 24 pt.
    const std::vector<Expected> expected = {
        {"plain ", false, false, false, nullptr, nullptr, nullptr, nullptr},
        {"bold", true, false, false, nullptr, nullptr, nullptr, nullptr},
        {"italic", false, true, false, nullptr, nullptr, nullptr, nullptr},
        {"struck", false, false, true, nullptr, nullptr, nullptr, nullptr},
        {"code", false, false, false, nullptr, "C7254E", nullptr, "Courier New"},
        {"link", false, false, false, nullptr, "0563C1", "single", nullptr},
        {"big", true, false, false, 48, nullptr, nullptr, nullptr},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& r = runs[i];
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(r["text"], expected[i].text);
        EXPECT_EQ(r["bold"], expected[i].bold);
        EXPECT_EQ(r["italic"], expected[i].italic);
        EXPECT_EQ(r["strike"], expected[i].strike);
        EXPECT_EQ(r["size"], expected[i].size);
        EXPECT_EQ(r["color"], expected[i].color);
        EXPECT_EQ(r["underline"], expected[i].underline);
        EXPECT_EQ(r["ascii"], expected[i].ascii);
    }
    EXPECT_EQ(runs[4]["east_asia"], "Courier New");

    EXPECT_EQ(paragraphs[7]["indent"], 720);
    EXPECT_EQ(paragraphs[8]["indent"], 360);
    EXPECT_EQ(paragraphs[8]["runs"][0]["size"], 20);
    EXPECT_EQ(paragraphs[8]["runs"][0]["ascii"], "Courier New");
    EXPECT_EQ(paragraphs[8]["runs"][0]["east_asia"], "Courier New");
    // A paragraph without an indent must carry none, which is different from an indent of 0.
    EXPECT_EQ(paragraphs[6]["indent"], nullptr);
    // python-docx gives a line break inside a run as "\n".
    EXPECT_EQ(paragraphs[10]["text"], "line one\nline two");
    EXPECT_EQ(paragraphs[11]["text"], "a\tb\nc\nd\ne");

    // Lists the pictures in document order, with the sizes handed to picture() and not ones worked
    // out from the pixels.
    const json pictures =
        json::array({json{{"cx", 38100}, {"cy", 28575}}, json{{"cx", 5400000}, {"cy", 5400000}},
                     json{{"cx", 4000000}, {"cy", 3000000}}, json{{"cx", 57150}, {"cy", 19050}}});
    EXPECT_EQ(doc["pictures"], pictures);

    ASSERT_EQ(doc["tables"].size(), 1u);
    const json& table = doc["tables"][0];
    // The reader takes this number from the table's grid, so it follows the widest row and not the
    // last one, which has a single cell.
    EXPECT_EQ(table["columns"], 2);
    EXPECT_EQ(table["rows"], json::parse(R"([["名称","值"],["a < b",""],["short"]])"));
}

TEST_F(DocxWriter, PandocSeesHeadingsTableAndImages) {
    auto read = run_tool("/usr/bin/pandoc", {"-f", "docx", "-t", "json", docx_path().string()},
                         dir_->path());
    ASSERT_EQ(read.exit_code, 0) << read.output;
    const json ast = json::parse(read.output);
    std::vector<int> heading_levels;
    int tables = 0, images = 0;
    // Counts the images anywhere below a node.
    std::function<void(const json&)> walk = [&](const json& node) {
        // Pandoc writes a node as an object with its type under "t" and its content under "c".
        if (node.is_object() && node.contains("t")) {
            // A Header's content is an array that starts with the level. Walking in document order
            // makes the collected list show the order of the headings too.
            if (node["t"] == "Header") heading_levels.push_back(node["c"][0].get<int>());
            if (node["t"] == "Table") ++tables;
            if (node["t"] == "Image") ++images;
        }
        // Covers arrays and objects alike; iterating over a JSON object yields its values, so
        // nested content is reached whatever its key.
        if (node.is_structured()) {
            for (const auto& child : node) walk(child);
        }
    };
    walk(ast["blocks"]);
    EXPECT_EQ(heading_levels, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tables, 1);
    EXPECT_EQ(images, 4);
}

TEST_F(DocxWriter, LibreOfficeConvertsThePackageToPdf) {
    const fs::path out = dir_->path() / "pdf";
    fs::create_directories(out);
    // A profile folder of its own keeps the run apart from the user's settings and from an
    // instance that is already open. Creating that profile takes time, hence the longer limit.
    auto run = run_tool(
        "/usr/bin/soffice",
        {"-env:UserInstallation=file://" + (dir_->path() / "profile").string(), "--headless",
         "--convert-to", "pdf", "--outdir", out.string(), docx_path().string()},
        dir_->path(), std::chrono::seconds(180));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // An exit code of 0 does not prove that a file was written, so the result itself is checked
    // for the PDF signature.
    EXPECT_TRUE(read_file(out / "sample.pdf").starts_with("%PDF")) << run.output;
}

TEST(DocxPicture, EveryImageKindBecomesPngOfItsOwnSize) {
    struct Case {
        const char* kind;
        std::string bytes;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"png", png_image(4, 3), 4, 3}, {"jpeg", jpeg_image(8, 8), 8, 8}, {"gif", kGif1x1, 1, 1},
        {"bmp", bmp_image(5, 2), 5, 2}, {"webp", webp_image(6, 2), 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // 111 and 222 match none of the pixel sizes, so the checks below show that the display
        // size is passed through and not derived from the picture.
        auto made = docx::picture_from_bytes(byte_view(c.bytes), 111, 222);
        ASSERT_TRUE(made.has_value()) << made.error();
        EXPECT_EQ(png_size(made->png), std::make_pair(c.width, c.height));
        EXPECT_EQ(made->width_emu, 111u);
        EXPECT_EQ(made->height_emu, 222u);
    }
    // PNG that decodes is stored as it came.
    const std::string png = png_image(4, 3);
    // The comparison is byte for byte, so decoding the PNG and encoding it again would be noticed.
    EXPECT_EQ(docx::picture_from_bytes(byte_view(png), 1, 1)->png, png);
}

TEST(DocxPicture, BytesThatAreNoPictureOrTooLargeFail) {
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string damaged_png = png_image(16, 16);
    // The signature and the header chunk take 8 + 25 = 33 bytes, so the cut at 60 falls into the
    // compressed pixels. The size can still be read and only the decoding fails.
    damaged_png.resize(60);
    // A header that declares 10000 × 10001 pixels, with nothing behind it.
    std::string huge_png = png_image(1, 1);
    // Width and height begin at byte 16, after the 8-byte signature, the chunk's length and its
    // type. Both are big-endian: 0x2710 is 10000 and 0x2711 is 10001.
    huge_png.replace(16, 8, std::string("\x00\x00\x27\x10\x00\x00\x27\x11", 8));
    // A lossless WebP header of 16384 × 16384 pixels.
    std::string huge_webp("RIFF\x19\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\xff\xff\xff\x0f", 25);
    // The zeros make the file as long as its headers say: 25 + 8 = 33 bytes, of which RIFF counts
    // the 25 after its own 8. The set bits hold width and height minus one in 14 bits each, 16383
    // + 1 = 16384.
    huge_webp.append(8, '\0');

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"},
        {"noise", noise},
        {"empty", ""},
        {"damaged png", damaged_png},
        {"huge png", huge_png},
        {"huge webp", huge_webp},
        {"bmp signature only", "BM"},
    };
    for (const auto& [kind, bytes] : cases) {
        SCOPED_TRACE(kind);
        auto made = docx::picture_from_bytes(byte_view(bytes), 1, 1);
        ASSERT_FALSE(made.has_value());
        EXPECT_FALSE(made.error().empty());
    }
    // The message has to name the declared size, which separates a refusal for size from a failed
    // decoding; with no pixels behind the header, both would end in an error.
    EXPECT_NE(docx::picture_from_bytes(byte_view(huge_png), 1, 1).error().find("10000 × 10001"),
              std::string::npos);
    EXPECT_NE(docx::picture_from_bytes(byte_view(huge_webp), 1, 1).error().find("16384 × 16384"),
              std::string::npos);
}

TEST(DocxDocument, EmptyDocumentTablesAndCellsStayValid) {
    docx::Document doc;
    docx::Table empty;
    // The row exists but has no cells, so a check for missing rows alone would not recognise this
    // table as empty.
    empty.rows.push_back({});
    doc.add_table(std::move(empty));
    docx::Table one;
    one.rows.push_back({{docx::TableCell{}}});
    // The same table is added twice in a row because Word joins tables that touch, which is why a
    // paragraph has to stand between them.
    doc.add_table(one).add_table(one);
    auto bytes = doc.package();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::string document = member(*bytes, "word/document.xml");
    // The table without a cell is left out; the two others are kept apart by
    // an empty paragraph and the body does not end with a table.
    EXPECT_NE(document.find("<w:body><w:tbl>"), std::string::npos);
    EXPECT_NE(document.find("</w:tbl><w:p/><w:tbl>"), std::string::npos);
    // The section properties come last in the body, so the closing paragraph must stand before
    // them.
    EXPECT_NE(document.find("</w:tbl><w:p/><w:sectPr>"), std::string::npos);
    EXPECT_NE(
        document.find("<w:tc><w:tcPr><w:tcW w:w=\"9026\" w:type=\"dxa\"/></w:tcPr><w:p/></w:tc>"),
        std::string::npos);
    // No picture: no media part and no PNG content type.
    EXPECT_EQ(member(*bytes, "[Content_Types].xml").find("png"), std::string::npos);

    // With no content the body holds just the section properties; the separating paragraph belongs
    // to tables and must not appear here.
    auto blank = docx::Document().package();
    ASSERT_TRUE(blank.has_value());
    EXPECT_NE(member(*blank, "word/document.xml").find("<w:body><w:sectPr>"), std::string::npos);
}

}  // namespace
