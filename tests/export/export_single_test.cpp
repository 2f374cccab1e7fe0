// export_single_note in both modes on a real data folder: names, one copy
// per file whatever the link form, data URLs, and the references that must
// stay byte for byte.
#include <gtest/gtest.h>

#include "export_fixture.h"
#include "services/note.h"

namespace {

using export_test::ExportTest;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both helpers export one note into out_ and expect success. They differ in the singleFile flag,
// which the folder form leaves out, so those tests also fix folder mode as the default.
class SingleExport : public ExportTest {
  protected:
    Json folder_export(std::int64_t id) {
        return ok("export_single_note", {{"id", id}, {"parentDir", out_.string()}});
    }
    Json file_export(std::int64_t id) {
        return ok("export_single_note",
                  {{"id", id}, {"parentDir", out_.string()}, {"singleFile", true}});
    }
};

TEST_F(SingleExport, FolderModeCopiesEachFileOnceUnderDistinctNames) {
    const std::string abs_a = (data_ / "vl_assets/images/a/image.png").string();
    // Six references lead to four files. Image a is named in three ways: by the vl-asset scheme,
    // by a file URL and by its absolute path. Images b and c have the same base name as a, which
    // forces the suffixes.
    const std::string content =
        "![a](vl-asset://vl_assets/images/a/image.png)\n"
        "<img src=\"file://" +
        abs_a +
        "\">\n"
        "![a again](" +
        abs_a +
        ")\n"
        "![b](vl_assets/images/b/image.png) ![c](vl_assets/images/c/image.png)\n"
        "[doc](vl_assets/attachments/doc.pdf)\n";
    const auto id = note("  报告: 第1版  ", content);
    Json r = folder_export(id);
    // Outer spaces are trimmed and the colon becomes an underscore. The same cleaned title names
    // both the folder and the file in it.
    const fs::path folder = out_ / "报告_ 第1版";
    EXPECT_EQ(r["root_dir"], folder.string());
    EXPECT_EQ(r["file_path"], (folder / "报告_ 第1版.md").string());
    // Counts files written, not references rewritten: the three links to image a add one.
    EXPECT_EQ(r["assets_copied"], 4);
    // Just the target text is replaced, so link labels, quotes and line breaks come through as
    // they were. Suffixes follow the order in which the files first appear in the note.
    EXPECT_EQ(
        test_support::read_file(folder / "报告_ 第1版.md"),
        "![a](assets/image.png)\n<img src=\"assets/image.png\">\n![a again](assets/image.png)\n"
        "![b](assets/image_1.png) ![c](assets/image_2.png)\n[doc](assets/doc.pdf)\n");
    EXPECT_EQ(test_support::read_file(folder / "assets/image.png"), "png-a");
    EXPECT_EQ(test_support::read_file(folder / "assets/image_1.png"), "png-b");
    EXPECT_EQ(test_support::read_file(folder / "assets/image_2.png"), "png-c");

    // A second export beside the first gets a folder of its own; the file keeps the plain stem.
    Json again = folder_export(id);
    EXPECT_EQ(again["file_path"], (out_ / "报告_ 第1版_1" / "报告_ 第1版.md").string());
}

TEST_F(SingleExport, NameWithoutDotGetsItsSuffixAtTheEnd) {
    test_support::write_file(data_ / "x/README", "1");
    test_support::write_file(data_ / "y/README", "2");
    const auto id = note("n", "[a](x/README) [b](y/README)");
    folder_export(id);
    // With no extension to put the number before, it goes at the end. The two files also lie
    // outside vl_assets, so a path anywhere under the data folder can be served.
    EXPECT_EQ(test_support::read_file(out_ / "n/n.md"), "[a](assets/README) [b](assets/README_1)");
}

TEST_F(SingleExport, ReferencesThatCannotBeServedStayByteForByte) {
    const fs::path secret = outside_.path() / "secret.txt";
    // The link sits inside the data folder but its target does not, so a check on the path text
    // alone would let it through. The secret file really exists, which means its references stay
    // because of where it lies and not because it is missing.
    fs::create_symlink(secret, data_ / "vl_assets/link-out.txt");
    // A folder with an image's name: existing is not enough, the target must be a file.
    fs::create_directories(data_ / "vl_assets/dir.png");
    // The titled link names an existing image, but its target includes the title text and so
    // matches no file. The unquoted src and the data-src are not picked up by the scanner at all.
    const std::string content =
        "[plain](" + secret.string() + ") <a href=\"file://" + secret.string() +
        "\">f</a>\n"
        "[climb](vl_assets/../../" +
        secret.filename().string() +
        ")\n"
        "[link out](vl_assets/link-out.txt) ![missing](vl_assets/none.png)\n"
        "![folder](vl_assets/dir.png) [web](https://example.com/a.png) [anchor](#part)\n"
        "![titled](vl_assets/images/a/image.png \"title\") ![]() <img src=bare.png>\n"
        "<img data-src=\"vl_assets/images/a/image.png\">\n";
    const auto id = note("stays", content);
    // The same text must survive both modes, since copying and inlining have to refuse the same
    // references.
    for (bool single : {false, true}) {
        Json r = ok("export_single_note",
                    {{"id", id}, {"parentDir", out_.string()}, {"singleFile", single}});
        EXPECT_EQ(r["assets_copied"], 0) << single;
        EXPECT_EQ(test_support::read_file(r["file_path"].get<std::string>()), content) << single;
    }
    // The assets folder is not created when there is nothing to put in it.
    EXPECT_FALSE(fs::exists(out_ / "stays/assets"));
}

TEST_F(SingleExport, SingleFileInlinesDataUrlsAndTakesAFreeName) {
    // The upper-case extension must still give image/png in the data URL.
    test_support::write_file(data_ / "vl_assets/images/SHOT.PNG", "abc");
    test_support::write_file(out_ / "inline.md", "already here");
    const auto id = note("inline",
                         "![s](vl_assets/images/SHOT.PNG) [p](vl_assets/attachments/doc.pdf) "
                         "<img src='vl_assets/images/SHOT.PNG'>");
    Json r = file_export(id);
    // Without a folder of its own, the note goes straight into the chosen parent, and that parent
    // is reported as the root.
    EXPECT_EQ(r["root_dir"], out_.string());
    EXPECT_EQ(r["file_path"], (out_ / "inline_1.md").string());
    // Three references but two files: the image used twice counts once, although its data is
    // written in both places.
    EXPECT_EQ(r["assets_copied"], 2);
    EXPECT_EQ(test_support::read_file(out_ / "inline.md"), "already here");
    // "abc" encodes to YWJj, and the PDF's bytes are embedded under the generic octet-stream type.
    // The single quotes around the src value are kept.
    EXPECT_EQ(test_support::read_file(out_ / "inline_1.md"),
              "![s](data:image/png;base64,YWJj) [p](data:application/octet-stream;base64,"
              "JVBERi0xLjQ=) <img src='data:image/png;base64,YWJj'>");
}

TEST_F(SingleExport, PlainNoteAndTitleRules) {
    const auto id = note(" \t ", "no references here [x](https://a.b)");
    Json r = folder_export(id);
    // A title of blanks alone falls back to 未命名 for the folder as well as the file.
    EXPECT_EQ(r["file_path"], (out_ / "未命名/未命名.md").string());
    EXPECT_EQ(r["assets_copied"], 0);
    EXPECT_EQ(test_support::read_file(out_ / "未命名/未命名.md"),
              "no references here [x](https://a.b)");
    // One entry means the note is there alone, with no empty assets folder beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_ / "未命名"), fs::directory_iterator()), 1);
}

TEST_F(SingleExport, EncryptedNoteExportsItsPlaceholderOnly) {
    const std::string placeholder(velmora::services::note::kEncryptedPlaceholder);
    const auto id = note("sealed", placeholder);
    // Gives the row a blob while its content column keeps the placeholder, so the comparison below
    // shows that the export writes the content and nothing from the blob.
    exec("UPDATE notes SET is_encrypted = 1, encrypted_blob = x'0102' WHERE id = ?1", id);
    file_export(id);
    EXPECT_EQ(test_support::read_file(out_ / "sealed.md"), placeholder);
}

TEST_F(SingleExport, Failures) {
    const auto id = note("gone", "x");
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", id);
    // A note in the trash is reported just like an id that was never there, as the next check with
    // 999 shows.
    EXPECT_EQ(error("export_single_note", {{"id", id}, {"parentDir", out_.string()}}),
              "未找到: 笔记 " + std::to_string(id) + " 不存在");
    EXPECT_EQ(error("export_single_note", {{"id", 999}, {"parentDir", out_.string()}}),
              "未找到: 笔记 999 不存在");
    // Neither failed lookup may leave the output folder behind, so the note has to be found before
    // any folder is made.
    EXPECT_FALSE(fs::exists(out_));

    const auto live = note("live", "x");
    test_support::write_file(outside_.path() / "file", "");
    // A plain file stands where a parent folder is needed, so creating the path fails. Just the
    // prefix is compared, because the rest of the message depends on the system's error.
    EXPECT_EQ(error("export_single_note",
                    {{"id", live}, {"parentDir", (outside_.path() / "file/sub").string()}})
                  .rfind("IO 错误: ", 0),
              0u);
    EXPECT_EQ(error("export_single_note", {{"parentDir", out_.string()}}),
              "invalid args `id` for command `export_single_note`: command export_single_note "
              "missing required key id");
}

}  // namespace
