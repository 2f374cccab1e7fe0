// The HTML commands end to end: the exported file and what a strict HTML
// parser and a browser make of it, linked files carried as downloads, the
// print document on A4 paper, the editor's HTML inlined, and the merged
// export in HTML.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export_fixture.h"
#include "services/markdown.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Runs a shell command with its output into `log`; its exit status.
int run(const std::string& command, const fs::path& log) {
    // The error stream is redirected after the output, so both end up in the log; the other way
    // round, errors would miss it. The path is put in single quotes and must not contain one.
    // Callers only compare the result with 0.
    return std::system((command + " > '" + log.string() + "' 2>&1").c_str());
}

// Empty when the strict HTML5 parser accepts the file, else its complaint.
std::string html5_errors(const fs::path& file) {
    // The script and its log are written next to the checked file, so the directory must be
    // writable, and a later check there overwrites them.
    const fs::path script = file.parent_path() / "check_html.py";
    // The file is read as bytes and decoded inside the try, so broken UTF-8 is reported like a
    // parse error. In strict mode the parser raises at the first error it meets.
    write_file(script,
               "import sys, html5lib\n"
               "p = html5lib.HTMLParser(strict=True)\n"
               "try:\n"
               "    p.parse(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
               "except Exception as e:\n"
               "    print('parse error:', e, p.errors); sys.exit(1)\n"
               "if p.errors: print(p.errors); sys.exit(1)\n");
    const fs::path log = file.parent_path() / "html5.log";
    // A non-zero status of any kind counts as an error, so a machine without Python or html5lib
    // fails the test instead of passing it unnoticed.
    if (run("/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'", log) == 0)
        return "";
    // The prefix keeps the result non-empty even if the log is empty, since callers take an empty
    // string as success.
    return "html5lib: " + read_file(log);
}

class HtmlExport : public export_test::ExportTest {
  protected:
    // Keys in extra replace the defaults or add to them. A key given as null stays in the object
    // as null, which lets a test tell a null argument from an absent one.
    nlohmann::json args(std::int64_t id, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json a = {{"id", id}, {"targetPath", target().string()}};
        a.update(extra);
        return a;
    }
    fs::path target() const { return outside_.path() / "note.html"; }
    // Gives what lies between the article tags without the template's line breaks. The 10 is the
    // length of "<article>\n". For an empty body the closing match starts exactly at open + 10, so
    // the length is 0. Searching from the back finds the template's own closing tag even if the
    // body contains the same text.
    std::string body_of(const std::string& doc) {
        const auto open = doc.find("<article>\n");
        const auto close = doc.rfind("\n</article>");
        return doc.substr(open + 10, close - open - 10);
    }
};

TEST_F(HtmlExport, NoteBecomesOneStandalonePage) {
    const std::string secret = (outside_.path() / "secret.txt").string();
    // Each link stands for one outcome: a file to embed, a file outside the data directory, an
    // anchor, a web address, a missing file and a data URL. One picture exists and one does not.
    const auto id =
        note("A & B <c>",
             "---\ntags: [x]\n---\n# 一\n\n"
             "![图](vl-asset://vl_assets/images/a/image.png) ![缺](vl_assets/none.png)\n\n"
             "<a class=\"btn\" href=\"vl-asset://vl_assets/attachments/doc.pdf\">Report</a>\n"
             "[外](file://" +
                 secret +
                 ") [锚](#x) [网](https://example.com/a.pdf) "
                 "[无](vl_assets/attachments/none.pdf) [数据](data:text/plain,hi)\n\n"
                 "| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] 项\n\n脚注[^n]\n\n[^n]: 注\n");
    auto result = ok("export_single_note_to_html", args(id));
    // Comparing dumped text makes the order of the keys part of the check. Both attachment counts
    // are 1: only doc.pdf is embedded and only none.pdf is missing. The anchor, web, outside and
    // data links are not counted, unlike a data URL in an img tag.
    EXPECT_EQ(result.dump(), nlohmann::ordered_json({{"filePath", target().string()},
                                                     {"imagesInlined", 1},
                                                     {"imagesMissing", 1},
                                                     {"attachmentsInlined", 1},
                                                     {"attachmentsMissing", 1}})
                                 .dump());
    const std::string doc = read_file(target());
    EXPECT_NE(doc.find("<title>A &amp; B &lt;c&gt;</title>"), std::string::npos);
    // The page title becomes the first heading, and the note's own top heading follows at the same
    // level, unshifted. The front matter leaves nothing between them.
    EXPECT_TRUE(
        body_of(doc).starts_with("<h1 class=\"vl-doc-first\">A &amp; B &lt;c&gt;</h1>\n"
                                 "<h1>一</h1>"))
        << body_of(doc);
    EXPECT_NE(doc.find("src=\"data:image/png;base64,cG5nLWE=\""), std::string::npos);
    // The class attribute goes, the link text stays.
    EXPECT_NE(doc.find("<a href=\"data:application/octet-stream;base64,JVBERi0xLjQ=\" "
                       "download=\"doc.pdf\">Report</a>"),
              std::string::npos)
        << doc;
    // Links that are not embedded keep their address exactly and gain no download attribute.
    for (const std::string& kept :
         {"<a href=\"file://" + secret + "\">外</a>", std::string("<a href=\"#x\">锚</a>"),
          std::string("<a href=\"https://example.com/a.pdf\">网</a>"),
          std::string("<a href=\"vl_assets/attachments/none.pdf\">无</a>"),
          std::string("<a href=\"data:text/plain,hi\">数据</a>")})
        EXPECT_NE(doc.find(kept), std::string::npos) << kept;
    EXPECT_EQ(doc.find("c2VjcmV0"), std::string::npos);  // the outside file's bytes
    // The exported file uses the screen layout: no page rule, but the centred column.
    EXPECT_EQ(doc.find("@page"), std::string::npos);
    EXPECT_NE(doc.find("max-width: 820px"), std::string::npos);
    EXPECT_EQ(html5_errors(target()), "");
}

TEST_F(HtmlExport, EditorHtmlGetsNoTitleHeadingAndFonts) {
    const auto id = note("标题", "# 不用的正文");
    // The body HTML replaces the note's Markdown, and the note still supplies the title. A null
    // body font is accepted and means none was chosen.
    auto result =
        ok("export_single_note_to_html",
           args(id, {{"bodyHtml",
                      "<p class=\"vl-doc-first\"><img src=\"vl_assets/images/b/image.png\">"
                      "</p>"},
                     {"fonts", {{"heading", "Kai"}, {"body", nullptr}}}}));
    EXPECT_EQ(result["imagesInlined"], 1);
    std::string doc = read_file(target());
    // Comparing the whole body shows that no heading was added and nothing but the picture source
    // changed.
    EXPECT_EQ(body_of(doc),
              "<p class=\"vl-doc-first\"><img src=\"data:image/png;base64,cG5nLWI=\"></p>");
    EXPECT_NE(doc.find("    line-height: 1.3;\n    font-family: Kai;\n  }"), std::string::npos);
    EXPECT_EQ(doc.find("不用的正文"), std::string::npos);

    // An empty string is a real body and gives an empty article; it does not fall back to the
    // note's Markdown.
    ok("export_single_note_to_html", args(id, {{"bodyHtml", ""}}));
    doc = read_file(target());
    EXPECT_EQ(body_of(doc), "");
    EXPECT_EQ(html5_errors(target()), "");

    // A null bodyHtml is the Markdown export.
    ok("export_single_note_to_html", args(id, {{"bodyHtml", nullptr}}));
    // The heading text appears only in the stored note, so finding it proves the Markdown was
    // rendered. It also shows the earlier file was overwritten.
    EXPECT_NE(read_file(target()).find("<h1>不用的正文</h1>"), std::string::npos);
}

TEST_F(HtmlExport, Failures) {
    EXPECT_EQ(error("export_single_note_to_html", args(999)), "笔记 999 不存在");
    // Supplying the body does not skip the lookup: the note must exist in this case as well.
    EXPECT_EQ(error("export_single_note_to_html", args(999, {{"bodyHtml", "<p>x</p>"}})),
              "笔记 999 不存在");
    EXPECT_EQ(error("render_note_html_for_pdf", {{"id", 999}}), "笔记 999 不存在");
    // The id is looked up before anything is written, so a failed export leaves no empty file
    // behind.
    EXPECT_FALSE(fs::exists(target()));

    const auto id = note("t", "x");
    const std::string missing_dir = (outside_.path() / "no/such/dir/n.html").string();
    EXPECT_TRUE(error("export_single_note_to_html", {{"id", id}, {"targetPath", missing_dir}})
                    .starts_with("IO 错误: "));
    // Parent directories are not created on the way to the error.
    EXPECT_FALSE(fs::exists(outside_.path() / "no"));

    // A refused argument changes nothing.
    EXPECT_NE(error("export_single_note_to_html", args(id, {{"fonts", {{"body", 3}}}})), "");
    EXPECT_NE(error("render_note_html_for_pdf", {{"id", id}, {"fonts", "Inter"}}), "");
    EXPECT_FALSE(fs::exists(target()));

    // An existing file is replaced whole.
    write_file(target(), std::string(100'000, 'x'));
    ok("export_single_note_to_html", args(id));
    EXPECT_TRUE(read_file(target()).starts_with("<!DOCTYPE html>\n"));
    // Writing over the old content without cutting it off could leave a tail of x after the page.
    EXPECT_EQ(read_file(target()).find("xxxx"), std::string::npos);
}

TEST_F(HtmlExport, DownloadNamesAreEscaped) {
    // The name has the two characters that matter inside a double-quoted attribute. In the link
    // they are percent-encoded, so the path must be decoded to find the file and the name escaped
    // again for HTML.
    write_file(data_ / "vl_assets/attachments/a\"b&c.txt", "hi");
    const std::string expected =
        "<a href=\"data:application/octet-stream;base64,aGk=\" download=\"a&quot;b&amp;c.txt\">";
    // The line break between the tag name and href must not hide the link. The id is dropped,
    // because the tag is rebuilt with only href and download.
    auto out = velmora::services::markdown::inline_local_attachments(
        "<a\n href=\"vl-asset://vl_assets/attachments/a%22b%26c.txt\" id=\"k\">x</a>", data_);
    EXPECT_EQ(out.html, expected + "x</a>");
    EXPECT_EQ(out.inlined, 1u);

    const auto id = note("附件", "[附件](vl-asset://vl_assets/attachments/a%22b%26c.txt)\n");
    auto result = ok("export_single_note_to_html", args(id));
    EXPECT_EQ(result["attachmentsInlined"], 1);
    const std::string doc = read_file(target());
    // The expected opening tag leaves out the link text, so the same string serves the direct call
    // above and the full export here.
    EXPECT_NE(doc.find(expected + "附件</a>"), std::string::npos) << doc;
    EXPECT_EQ(html5_errors(target()), "");
}

TEST_F(HtmlExport, PrintDocumentIsA4InABrowser) {
    const auto id = note("打印", "# 打印\n\n正文 ![图](vl-asset://vl_assets/images/a/image.png)\n");
    // This command returns the page as a JSON string for printing and takes no target path.
    auto doc = ok("render_note_html_for_pdf", {{"id", id}, {"fonts", {{"body", "serif"}}}});
    ASSERT_TRUE(doc.is_string());
    const std::string html = doc.get<std::string>();
    EXPECT_NE(html.find("  @page { size: A4; margin: 2.54cm; }\n"), std::string::npos);
    EXPECT_EQ(html.find("max-width: 820px"), std::string::npos);
    EXPECT_NE(html.find("font-family: serif;"), std::string::npos);
    EXPECT_NE(html.find("<h1 class=\"vl-doc-first\">打印</h1>"), std::string::npos);
    EXPECT_NE(html.find("data:image/png;base64,cG5nLWE="), std::string::npos);
    EXPECT_FALSE(fs::exists(target()));  // nothing written

    const fs::path page = outside_.path() / "print.html";
    // The parser and the browser both need a file, so the test saves the returned page itself.
    write_file(page, html);
    EXPECT_EQ(html5_errors(page), "");
    // The browser is optional. The skip comes after the checks on the HTML, so those run on any
    // machine, and only the paper size goes unchecked.
    if (std::system("command -v chromium > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium is not installed";
    const fs::path pdf = outside_.path() / "print.pdf";
    const fs::path log = outside_.path() / "chromium.log";
    // A profile directory of its own keeps the run apart from a browser already in use. Without
    // the sandbox switch Chromium refuses to start as root, which is common in containers.
    const int rc =
        run("chromium --headless --no-sandbox --disable-gpu --no-first-run "
            "--user-data-dir='" +
                (outside_.path() / "profile").string() + "' --print-to-pdf='" + pdf.string() +
                "' 'file://" + page.string() + "'",
            log);
    ASSERT_EQ(rc, 0) << read_file(log);
    const fs::path info = outside_.path() / "pdfinfo.txt";
    ASSERT_EQ(run("pdfinfo '" + pdf.string() + "'", info), 0) << read_file(info);
    const std::string report = read_file(info);
    const auto at = report.find("Page size:");
    ASSERT_NE(at, std::string::npos) << report;
    // Cuts out the one line of the report, from the label up to its line break, so the pattern and
    // the ending are not tested against the other lines.
    const std::string line = report.substr(at, report.find('\n', at) - at);
    // Chromium lays A4 out on whole device pixels: 594.96 x 841.92 pt.
    double width = 0, height = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Page size: %lf x %lf", &width, &height), 2) << line;
    // A4 is 210 x 297 mm, and 210 / 25.4 * 72 is 595.28 points. The tolerance of one point covers
    // the rounding to pixels, 0.32 here, but not another format such as Letter at 612 x 792.
    EXPECT_NEAR(width, 595.28, 1.0);
    EXPECT_NEAR(height, 841.89, 1.0);
    EXPECT_TRUE(line.ends_with(" pts (A4)")) << line;
}

TEST_F(HtmlExport, EditorHtmlAssetsInlined) {
    const std::string secret = (outside_.path() / "secret.txt").string();
    const std::string html =
        "<p><img alt=\"i\" src=\"vl-asset://vl_assets/images/c/image.png\"> "
        "<a href=\"vl_assets/attachments/doc.pdf\" target=\"_blank\">d</a> "
        "<a href=\"file://" +
        secret + "\">s</a> <img src=\"" + secret + "\"></p>";
    auto out = ok("inline_note_html_assets", {{"html", html}});
    // A fragment goes in and a fragment comes out, with no page around it. The picture keeps its
    // alt text, the link loses its target attribute, and both references to the outside file stay
    // as they were.
    EXPECT_EQ(out.get<std::string>(),
              "<p><img alt=\"i\" src=\"data:image/png;base64,cG5nLWM=\"> "
              "<a href=\"data:application/octet-stream;base64,JVBERi0xLjQ=\" download=\"doc.pdf\">"
              "d</a> <a href=\"file://" +
                  secret + "\">s</a> <img src=\"" + secret + "\"></p>");
    EXPECT_EQ(ok("inline_note_html_assets", {{"html", ""}}).get<std::string>(), "");
    // An empty string is valid input, but the argument itself is required.
    EXPECT_NE(error("inline_note_html_assets", nlohmann::json::object()), "");
}

TEST_F(HtmlExport, MergedFolderAsHtml) {
    const auto f = folder("项目");
    note("甲", "![a](vl-asset://vl_assets/images/a/image.png)\n\n![x](vl_assets/none.png)\n", f);
    note("乙", "[doc](vl-asset://vl_assets/attachments/doc.pdf)\n", f);
    const fs::path merged = outside_.path() / "merged.html";
    auto result = ok("export_folder_merged", {{"folderId", f},
                                              {"rootTitle", "导出 & 合并"},
                                              {"targetPath", merged.string()},
                                              {"format", "html"},
                                              {"fonts", {{"body", "Inter"}}}});
    // The merged result reports pictures only. The PDF is embedded all the same, as the download
    // check below shows, but it has no count here.
    EXPECT_EQ(result.dump(), nlohmann::ordered_json({{"filePath", merged.string()},
                                                     {"notesMerged", 2},
                                                     {"imagesInlined", 1},
                                                     {"imagesMissing", 1}})
                                 .dump());
    const std::string doc = read_file(merged);
    // The root title comes twice: once from the page template, and once as the top heading of the
    // merged Markdown that is rendered into it. Note titles therefore start at h2.
    EXPECT_NE(doc.find("<h1 class=\"vl-doc-first\">导出 &amp; 合并</h1>\n<h1>导出 &amp; 合并</h1>"),
              std::string::npos)
        << doc.substr(0, 4000);
    EXPECT_NE(doc.find("<h2>甲</h2>"), std::string::npos);
    EXPECT_NE(doc.find("font-family: Inter;"), std::string::npos);
    EXPECT_NE(doc.find("download=\"doc.pdf\">doc</a>"), std::string::npos);
    EXPECT_EQ(html5_errors(merged), "");
}

}  // namespace
