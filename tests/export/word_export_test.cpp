// The Word export command and the merged Word document: the built-in route
// with its title and the linked files copied beside the document, the
// office suite's route with the real LibreOffice, and the fall-back when
// the suite fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../import/converter_standin.h"
#include "crypto/crypto.h"
#include "export_fixture.h"
#include "services/export_word.h"
#include "word_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using word_test::docx_blocks;
using word_test::Json;
using word_test::paragraph_texts;

// TMPDIR pointed at a folder of the test's own while it lives, so that the
// export's temporary folders can be counted.
class PrivateTemp {
  public:
    PrivateTemp() {
        const char* saved = std::getenv("TMPDIR");
        // Copied at once, because the setenv below may invalidate the pointer. An unset variable
        // leaves saved_ empty, which is not the same as one set to an empty string.
        if (saved) saved_ = saved;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // Runs before the members are destroyed, so TMPDIR is back in place by the time the folder it
    // pointed at goes away.
    ~PrivateTemp() {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Counts by prefix, since other code may put files of its own into the temporary folder.
    std::vector<std::string> export_folders() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("vl_word_export_")) out.push_back(name);
        }
        return out;
    }

  private:
    // Created before the constructor's body runs, and so under the TMPDIR that was in force until
    // then.
    test_support::TempDir dir_;
    std::optional<std::string> saved_;
};

class WordExport : public export_test::ExportTest {
  protected:
    // The base class comes first, as the fixture it sets up is what this folder is added to.
    void SetUp() override {
        ExportTest::SetUp();
        fs::create_directories(out_);
    }
    // Keys in extra win over the two set here, so a test can add options or replace a default.
    Json args(std::int64_t id, const fs::path& target, Json extra = Json::object()) {
        Json a = {{"id", id}, {"targetPath", target.string()}};
        a.update(extra);
        return a;
    }

    converter_test::StandInTest soffice_;
};

TEST_F(WordExport, BuiltInRouteAnswersWithoutAnOfficeSuite) {
    soffice_.hide_every_soffice();
    const auto plan = note("Plan", "![p](vl-asset://vl_assets/images/a/image.png)\n\nbody\n");
    const fs::path target = out_ / "plan.docx";
    // bodyHtml and fonts are passed although this route uses neither: the paragraphs read back
    // below hold no "ignored". The answer is compared as dumped text, so the order of its keys
    // counts as well.
    auto answer =
        ok("export_single_note_to_word",
           args(plan, target, {{"bodyHtml", "<p>ignored</p>"}, {"fonts", {{"body", "serif"}}}}));
    // "png-a" is no picture the writer can decode.
    EXPECT_EQ(answer.dump(), nlohmann::ordered_json({{"filePath", target.string()},
                                                     {"imagesEmbedded", 0},
                                                     {"imagesMissing", 1},
                                                     {"attachmentsCopied", 0}})
                                 .dump());
    // Title, placeholder, the picture's alt text "p" and then the body.
    auto texts = paragraph_texts(docx_blocks(target));
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "Plan", "[图片缺失: vl-asset://vl_assets/images/a/image.png]", "p", "body"}));
    // A note without linked files gets no folder beside the document.
    EXPECT_FALSE(fs::exists(out_ / "plan.attachments"));

    // An empty title gives no title paragraph.
    const auto untitled = note("", "only body");
    ok("export_single_note_to_word", args(untitled, out_ / "untitled.docx"));
    EXPECT_EQ(paragraph_texts(docx_blocks(out_ / "untitled.docx")),
              std::vector<std::string>{"only body"});

    EXPECT_EQ(error("export_single_note_to_word", args(999, out_ / "x.docx")), "笔记 999 不存在");
    // The folders above the target are not created for the user. The check after this one makes
    // sure that the failed export did not leave the first of them behind.
    EXPECT_TRUE(error("export_single_note_to_word", args(plan, out_ / "no/such/dir/x.docx"))
                    .starts_with("IO 错误: "));
    EXPECT_FALSE(fs::exists(out_ / "no"));
}

TEST_F(WordExport, LinkedFilesAreCopiedBesideTheDocumentAndListed) {
    soffice_.hide_every_soffice();
    const fs::path files = data_ / "vl_assets/attachments";
    write_file(files / "brief.pdf", "brief");
    write_file(files / "fm.txt", "front");
    // Two pairs of equal names in different folders, one pair with an extension and one without,
    // so that the copies collide in both ways.
    write_file(files / "x/a.pdf", "xa");
    write_file(files / "y/a.pdf", "ya");
    write_file(files / "x/README", "xr");
    write_file(files / "y/README", "yr");
    // The link itself lies among the attachments but leads out of the data folder, so a check of
    // its path alone would not stop it.
    fs::create_symlink(outside_.path() / "secret.txt", files / "link.txt");
    // The links fall into three groups: ones to copy, repeats of a file already linked (brief.pdf
    // by its absolute path, x/README by the same URL), and ones to leave alone, namely a web
    // address, a missing file, a folder, a file outside and the symlink.
    const std::string content =
        "---\nref: \"[fm](vl-asset://vl_assets/attachments/fm.txt)\"\n---\n"
        "[Brief](vl-asset://vl_assets/attachments/brief.pdf) and [again](" +
        (files / "brief.pdf").string() +
        ")\n"
        "[ ](vl-asset://vl_assets/attachments/x/a.pdf) "
        "[B](vl-asset://vl_assets/attachments/y/a.pdf)\n"
        "[r1](vl-asset://vl_assets/attachments/x/README) "
        "[r2](vl-asset://vl_assets/attachments/y/README) "
        "[r1 again](vl-asset://vl_assets/attachments/x/README)\n"
        "[web](https://example.com/a.pdf) [missing](vl-asset://vl_assets/attachments/none.pdf) "
        "[folder](vl-asset://vl_assets/attachments/x)\n"
        "[secret](file://" +
        (outside_.path() / "secret.txt").string() +
        ") [link](vl-asset://vl_assets/attachments/link.txt)\n";
    const auto id = note("Plan", content);
    auto answer = ok("export_single_note_to_word", args(id, out_ / "plan.docx"));
    // fm.txt, brief.pdf, two files called a.pdf and two called README. The link in the front
    // matter counts, although that part is not printed in the document.
    EXPECT_EQ(answer["attachmentsCopied"], 6);

    const fs::path copies = out_ / "plan.attachments";
    // In the order of the links. On a clash the number goes before the extension, a_1.pdf, or at
    // the end of a name that has none, README_1.
    std::vector<std::pair<std::string, std::string>> expected_files = {
        {"fm.txt", "front"}, {"brief.pdf", "brief"}, {"a.pdf", "xa"},
        {"a_1.pdf", "ya"},   {"README", "xr"},     {"README_1", "yr"},
    };
    // Counted separately, because the loop below would not notice a copy too many, such as
    // secret.txt.
    std::size_t in_folder = 0;
    for (const auto& entry : fs::directory_iterator(copies)) {
        (void)entry;
        ++in_folder;
    }
    EXPECT_EQ(in_folder, expected_files.size());
    for (const auto& [name, bytes] : expected_files)
        EXPECT_EQ(read_file(copies / name), bytes) << name;

    Json blocks = docx_blocks(out_ / "plan.docx");
    const auto& b = blocks["blocks"];
    // The index below starts at size minus 8, which would wrap around on a shorter document.
    ASSERT_GE(b.size(), 8u);
    std::vector<std::string> tail;
    // The last eight blocks: the rule, the heading and one line for each of the six copies. The
    // runs of a block are joined, so the check does not depend on how a line is split.
    for (std::size_t i = b.size() - 8; i < b.size(); ++i) {
        std::string text;
        for (const auto& r : b[i]["runs"]) text += r["text"].get<std::string>();
        tail.push_back(text);
    }
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += "─";
    // The label is the text of the first link to a file, "Brief" and not "again". A blank text, as
    // in the link to x/a.pdf, gives way to the file's name.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        rule,
                        "📎 附件",
                        "• fm  →  plan.attachments/fm.txt",
                        "• Brief  →  plan.attachments/brief.pdf",
                        "• a.pdf  →  plan.attachments/a.pdf",
                        "• B  →  plan.attachments/a_1.pdf",
                        "• r1  →  plan.attachments/README",
                        "• r2  →  plan.attachments/README_1",
                    }));
    // Second of the eight blocks, hence size minus 7.
    const auto& heading = b[b.size() - 7];
    EXPECT_EQ(heading["style"], "Heading2");
    EXPECT_TRUE(heading["runs"][0]["bold"]);
    EXPECT_EQ(heading["runs"][0]["size"], 28);
}

TEST_F(WordExport, MergedWordDocumentHoldsEveryNote) {
    soffice_.hide_every_soffice();
    const auto f = folder("项目");
    // Its own first-level heading shows how headings inside a note are moved down.
    note("甲", "first\n\n# inner", f);
    note("乙", "second", f);
    const fs::path target = out_ / "merged.docx";
    auto answer = ok("export_folder_merged", {{"folderId", f},
                                              {"rootTitle", "合集"},
                                              {"targetPath", target.string()},
                                              {"format", "word"}});
    EXPECT_EQ(answer["notesMerged"], 2);
    EXPECT_EQ(answer["filePath"], target.string());

    Json blocks = docx_blocks(target);
    std::vector<std::pair<std::string, std::string>> headings;
    for (const auto& b : blocks["blocks"]) {
        // Leaves out tables and paragraphs without a style, so only styled ones are collected.
        if (b["type"] != "p" || !b["style"].is_string()) continue;
        std::string text;
        for (const auto& r : b["runs"]) text += r["text"].get<std::string>();
        headings.emplace_back(b["style"], text);
    }
    ASSERT_FALSE(headings.empty()) << blocks.dump();
    // The levels follow the nesting: the collection's title is level 1, a note's title level 2,
    // and "# inner" moves down by two to level 3, below its note.
    EXPECT_EQ(headings.front(), (std::pair<std::string, std::string>{"Heading1", "合集"}));
    auto has = [&](const std::string& style, const std::string& text) {
        return std::find(headings.begin(), headings.end(), std::pair{style, text}) !=
               headings.end();
    };
    EXPECT_TRUE(has("Heading2", "甲")) << blocks.dump();
    EXPECT_TRUE(has("Heading2", "乙")) << blocks.dump();
    EXPECT_TRUE(has("Heading3", "inner")) << blocks.dump();
    auto texts = paragraph_texts(blocks);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "second"), texts.end());
}

TEST_F(WordExport, OfficeSuiteConvertsTheHtmlDocument) {
    // Has to be in place before the export, or its temporary folder would be made elsewhere and
    // the check at the end would prove nothing.
    PrivateTemp temp;
    // Drops what an earlier test may have left as the converter's status, so that the real suite
    // is looked for.
    velmora::services::converter::reset_converter_status_for_tests();
    ASSERT_TRUE(velmora::services::converter::converter_status().has_value())
        << "soffice is not installed";
    const std::string tiny = word_test::png(4, 2);
    const std::string data_url =
        "data:image/png;base64," +
        velmora::crypto::base64_encode(
            {reinterpret_cast<const std::uint8_t*>(tiny.data()), tiny.size()});
    const auto id = note("Office", "office body\n\n![t](" + data_url +
                                       ")\n\n[doc](vl-asset://vl_assets/attachments/doc.pdf)\n");
    const fs::path target = out_ / "office.docx";
    auto answer = ok("export_single_note_to_word", args(id, target));
    EXPECT_EQ(answer["filePath"], target.string());
    // The note does link doc.pdf, yet this route copies no files beside the document and makes no
    // folder for them.
    EXPECT_EQ(answer["attachmentsCopied"], 0);
    EXPECT_EQ(answer["imagesEmbedded"], 1) << "a data: URL counts as inlined";
    EXPECT_EQ(answer["imagesMissing"], 0);
    EXPECT_FALSE(fs::exists(out_ / "office.attachments"));
    EXPECT_TRUE(read_file(target).starts_with("PK\x03\x04"));
    auto texts = paragraph_texts(docx_blocks(target));
    // Searched for and not compared as a whole list, since the suite decides which other
    // paragraphs the document holds.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Office"), texts.end()) << "the title heading";
    EXPECT_NE(std::find(texts.begin(), texts.end(), "office body"), texts.end());
    // The folder used for the conversion is gone once the command has answered.
    EXPECT_EQ(temp.export_folders(), std::vector<std::string>{});
}

TEST_F(WordExport, FailingOfficeSuiteFallsBackWithAWarning) {
    PrivateTemp temp;
    // The suite is found and started but ends with code 3, which is not the same as having none:
    // the command first tries it and then falls back.
    soffice_.install("exit 3");
    // Starts capturing before the export, as the warning is written during it.
    test_support::LogCapture log;
    const auto id = note("Plan", "[Brief](vl-asset://vl_assets/attachments/doc.pdf)\n");
    const fs::path target = out_ / "plan.docx";
    auto answer = ok("export_single_note_to_word", args(id, target, {{"bodyHtml", "<p>x</p>"}}));
    // The office route copies nothing, so one copied file shows that the built-in route wrote this
    // document.
    EXPECT_EQ(answer["attachmentsCopied"], 1);
    EXPECT_EQ(paragraph_texts(docx_blocks(target)).front(), "Plan");
    EXPECT_TRUE(fs::exists(out_ / "plan.attachments/doc.pdf"));

    // The loop's checks run only on a matching line; without this flag, a log with no warning at
    // all would pass.
    bool warned = false;
    for (const auto& line : log.lines()) {
        if (line.message.starts_with(
                "Word 导出：转换器路径失败，回退原生 docx 生成：LibreOffice 转换失败: ")) {
            warned = true;
            EXPECT_EQ(line.level, vl_core::log::Level::Warn);
            EXPECT_EQ(line.target, "velmora_lib::services::export_word");
            EXPECT_NE(line.message.find("退出码 3"), std::string::npos) << line.message;
        }
    }
    EXPECT_TRUE(warned);
    // Guards the set-up: had the program not been started, the test would show a missing suite and
    // not a failing one.
    EXPECT_FALSE(soffice_.last_args().empty()) << "the stand-in ran";
    // The temporary folder has to go on the failing path as well.
    EXPECT_EQ(temp.export_folders(), std::vector<std::string>{});
}

}  // namespace
