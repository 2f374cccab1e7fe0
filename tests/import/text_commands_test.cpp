// The text, PDF and source-file commands through the dispatcher on a data
// folder of their own: the files they read and write, hostile paths,
// missing notes, and scans read by the stand-in OCR engine of the media
// tests (found by the start-up look-up in a resource folder, once per
// process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/native_components.h"
#include "services/pdf_text.h"
#include "state_fixture.h"
#include "test_support.h"
#include "text_pdf_fixture.h"

namespace {

namespace fs = std::filesystem;

// Copies a file to a path whose folders may not exist yet and replaces an earlier copy. The
// owner's permission bits are added to the mode and not set in place of it, since the engine must
// be executable to be started.
void install(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

// The stand-in PDF library and OCR engine, bound as the set-up step does.
void ensure_ocr_components() {
    // The static initialiser runs once per process, so each test can call this function without
    // installing or binding again. The TempDir is never deleted, so its destructor cannot run
    // while the bound components may still need the files.
    static test_support::TempDir* dir = [] {
        auto* d = new test_support::TempDir();
        install(VL_FAKE_OCR_ENGINE, d->path() / "resources" / "ocr" / "RapidOCR-json");
        install(VL_PDFIUM_PAGES_STUB, d->path() / "resources" / "pdfium" / "libpdfium.so");
        // This has to follow both installs, because the look-up finds only what is already in the
        // resource folder.
        velmora::lib::init_pdf_and_ocr(velmora::lib::ResourceDir(d->path()));
        return d;
    }();
    (void)dir;
}

// Tests call commands by name through ok, which gives the answer, and error, which gives the error
// text. They then compare the database rows and the files on disk with what the command said.
class TextCommandsTest : public test_support::StateCommandTest {
  protected:
    fs::path data() const { return state_->data_dir; }
    // A file outside the data folder, as a file dialog would pick.
    fs::path outside(const std::string& name, const std::string& bytes) {
        fs::path p = picked_.path() / name;
        test_support::write_file(p, bytes);
        return p;
    }
    // The insert gives back the id of the new row, which the tests pass on as noteId. The note
    // starts with no source path or type.
    std::int64_t note() { return exec("INSERT INTO notes (title, content) VALUES ('n', '')"); }
    std::int64_t count(const std::string& sql) { return value<std::int64_t>(sql); }

    // GoogleTest builds a new fixture for each test, so picked files are not shared between tests.
    test_support::TempDir picked_;
};

// The path must stay in the data folder both as text and after symlinks are followed. The byte
// order mark is dropped from the preview, while the final line break is kept.
TEST_F(TextCommandsTest, PreviewTextAttachment) {
    const fs::path file = data() / "vl_assets" / "attachments" / "1" / "说明.txt";
    test_support::write_file(file, "\xEF\xBB\xBF预览文本\n");
    EXPECT_EQ(ok("preview_text_attachment", {{"rel", "vl_assets/attachments/1/说明.txt"}}),
              "预览文本\n");
    // A leading "/" still means the data folder.
    EXPECT_EQ(ok("preview_text_attachment", {{"rel", "/vl_assets/attachments/1/说明.txt"}}),
              "预览文本\n");

    // A long text is cut for the preview, with a note of what is left out.
    test_support::write_file(data() / "long.txt", std::string(200003, 'x'));
    // Of 200003 characters the first 200000 are shown, and the note counts the other 3.
    EXPECT_EQ(ok("preview_text_attachment", {{"rel", "long.txt"}}),
              std::string(200000, 'x') + "\n\n…（后续 3 字符已省略，预览上限 200000 字符）");

    // Nothing outside the data folder is read.
    const fs::path secret = outside("secret.txt", "secret");
    // The name "link.txt" has no ".." and no leading "/", so only following the link shows that it
    // leads outside.
    fs::create_symlink(secret, data() / "link.txt");
    EXPECT_EQ(error("preview_text_attachment", {{"rel", "../x.txt"}}),
              "参数无效: 非法相对路径（含 .. 或绝对前缀）: ../x.txt");
    EXPECT_TRUE(error("preview_text_attachment", {{"rel", "link.txt"}}).starts_with("参数无效: "));
    // The length 3 is needed: without it the string would end at the NUL and the command would get
    // just "a".
    EXPECT_EQ(error("preview_text_attachment", {{"rel", std::string("a\0b", 3)}}),
              "参数无效: 路径中含有 NUL 字符: rel");
    EXPECT_TRUE(error("preview_text_attachment", {{"rel", "missing.txt"}}).starts_with("IO 错误"));
    // A missing key is reported with the command and key names in English, in another form than
    // the errors for a bad value.
    EXPECT_EQ(error("preview_text_attachment"),
              "invalid args `rel` for command `preview_text_attachment`: command "
              "preview_text_attachment missing required key rel");
}

// One bad file does not stop the rest: six paths give two notes and four failures. The report is
// listed twice and gives two notes, each with a copy of its own.
TEST_F(TextCommandsTest, ImportPdfsMakesOneNotePerFileAndKeepsTheFile) {
    const std::int64_t folder = exec("INSERT INTO folders (name) VALUES ('PDF')");
    // This text covers the clean-up checked below: three blanks become one, the run of empty lines
    // becomes a single paragraph break, "exam-" and "ple" join to "example", and an empty line
    // separates the pages.
    const std::string pdf_bytes =
        text_pdf::minimal_pdf({"First   paragraph line one\nline two\n\n\n\nexam-\nple", "Page 2"});
    const fs::path report = outside("季度 报告.pdf", pdf_bytes);
    const fs::path scan = outside("scan.pdf", text_pdf::minimal_pdf({"<image>"}));
    const fs::path missing = picked_.path() / "missing.pdf";
    const fs::path junk = outside("junk.pdf", "not a pdf");

    auto answer = ok("import_pdfs", {{"paths",
                                      {report.string(), scan.string(), missing.string(),
                                       std::string("a\0b.pdf", 7), junk.string(), report.string()}},
                                     {"folderId", folder}});
    ASSERT_EQ(answer["notes"].size(), 2u);
    ASSERT_EQ(answer["failures"].size(), 4u);
    for (const auto& note : answer["notes"]) {
        const std::int64_t id = note["id"];
        EXPECT_EQ(note["title"], "季度 报告");
        EXPECT_EQ(note["folder_id"], folder);
        EXPECT_EQ(note["content"], "First paragraph line one\nline two\n\nexample\n\nPage 2");
        EXPECT_EQ(note["source_file_type"], "pdf");
        // The row is compared with the answer, so a path that was returned but not saved would
        // fail here.
        EXPECT_EQ(value<std::string>("SELECT source_file_path FROM notes WHERE id = ?1", id),
                  note["source_file_path"].get<std::string>());
        // The stored path is relative to the data folder and has the note's id as a folder, which
        // keeps the two copies of the same file name apart. get_pdf_absolute_path turns it back
        // into a full path.
        const std::string stored = note["source_file_path"];
        EXPECT_EQ(stored, "pdfs/" + std::to_string(id) + "/季度 报告.pdf");
        EXPECT_EQ(test_support::read_file(data() / stored), pdf_bytes);
        EXPECT_EQ(ok("get_pdf_absolute_path", {{"noteId", id}}), (data() / stored).string());
    }
    // Failures keep the order of the input once the paths that worked are taken out: scan,
    // missing, NUL, junk.
    const auto& failures = answer["failures"];
    EXPECT_EQ(failures[0]["path"], scan.string());
    EXPECT_EQ(failures[0]["error"], velmora::services::pdf::kNoTextLayer);
    EXPECT_EQ(failures[1]["error"], "未找到: PDF 文件不存在: " + missing.string());
    EXPECT_EQ(failures[2]["error"], "参数无效: 路径中含有 NUL 字符");
    EXPECT_EQ(failures[3]["error"], "PDF 文件无法解析（已损坏或不是 PDF）: junk.pdf");
    // Only the two notes were made, and the picked files are as they were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 2);
    EXPECT_EQ(test_support::read_file(report), pdf_bytes);

    // An unknown folder fails the whole call and is not listed as a failure per file. The same
    // goes for 501 paths, one over the limit, though each of them names a good file.
    EXPECT_EQ(error("import_pdfs", {{"paths", {report.string()}}, {"folderId", 999}}),
              "未找到: 文件夹 999 不存在");
    EXPECT_EQ(error("import_pdfs", {{"paths", std::vector<std::string>(501, report.string())}}),
              "参数无效: 一次最多导入 500 个 PDF（收到 501 个）");
    // The count is still 2, so neither refused call made a note before it gave up.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 2);
    // No folder and an empty list are fine.
    auto loose = ok("import_pdfs", {{"paths", {report.string()}}, {"enableOcr", nullptr}});
    EXPECT_TRUE(loose["notes"][0]["folder_id"].is_null());
    // Comparing the dumped text also fixes the order of the keys and shows that both lists are
    // present when empty.
    EXPECT_EQ(ok("import_pdfs", {{"paths", nlohmann::json::array()}}).dump(),
              R"({"notes":[],"failures":[]})");
}

// The PDF has readable text, so the import gets as far as storing the file and fails there.
// Neither a note nor a file in the linked folder may remain.
TEST_F(TextCommandsTest, APdfThatCannotBeStoredLeavesNoNote) {
    // The PDF folder leads out of the data folder.
    const fs::path elsewhere = picked_.path() / "elsewhere";
    // The folder must exist so that the link leads to a real place, and because is_empty throws
    // for a path that is not there.
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, data() / "pdfs");
    const fs::path report = outside("r.pdf", text_pdf::minimal_pdf({"text"}));
    auto answer = ok("import_pdfs", {{"paths", {report.string()}}});
    ASSERT_EQ(answer["failures"].size(), 1u);
    EXPECT_TRUE(answer["failures"][0]["error"].get<std::string>().starts_with("拒绝写入源文件: "))
        << answer.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(TextCommandsTest, ScansGoThroughTheOcrEngineWhenAsked) {
    ensure_ocr_components();
    // The stand-in library opens this as three pages; the engine reads text
    // on the first and the third.
    const fs::path scan = outside("扫描件.pdf", "%PDF-stub pages=3");
    // The same scan is imported first with OCR off, which gives the plain error for a missing text
    // layer. The later success is therefore due to enableOcr alone.
    auto plain = ok("import_pdfs", {{"paths", {scan.string()}}, {"enableOcr", false}});
    EXPECT_EQ(plain["failures"][0]["error"], velmora::services::pdf::kNoTextLayer);
    auto read = ok("import_pdfs", {{"paths", {scan.string()}}, {"enableOcr", true}});
    ASSERT_EQ(read["notes"].size(), 1u) << read.dump();
    EXPECT_EQ(read["notes"][0]["title"], "扫描件");
    // The second page gave no text and leaves no gap: the first and third are separated by one
    // empty line, just like neighbouring pages.
    EXPECT_EQ(read["notes"][0]["content"], "第1页文字\n\n第3页文字");
    // A text PDF does not need the engine.
    const fs::path text = outside("t.pdf", text_pdf::minimal_pdf({"typed"}));
    auto typed = ok("import_pdfs", {{"paths", {text.string()}}, {"enableOcr", true}});
    EXPECT_EQ(typed["notes"][0]["content"], "typed");
}

// The "threadsafe" style runs the test binary again for the child, so the look-up there has not
// happened yet, whatever tests ran before in this process. The resource folder it is given holds
// no engine, and the error must name that reason as well as the missing text layer.
TEST_F(TextCommandsTest, AScanWithoutAnOcrEngineSaysSo) {
    // The engine is looked up once per process: a fresh one, without it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent sees only the exit code, so the child turns its comparison into 0 or 1. _exit
    // skips destructors, which is why the child removes both of its temp folders by hand first.
    EXPECT_EXIT(
        {
            velmora::lib::init_pdf_and_ocr(velmora::lib::ResourceDir(picked_.path()));
            const fs::path scan = outside("scan.pdf", text_pdf::minimal_pdf({"<image>"}));
            auto answer = ok("import_pdfs", {{"paths", {scan.string()}}, {"enableOcr", true}});
            const bool passed =
                answer["failures"][0]["error"] ==
                "PDF 无文本层（可能是纯图片扫描件），请先 OCR 后再导入（OCR 引擎不可用（当前平台无 "
                "RapidOCR-json 二进制））";
            std::error_code ec;
            fs::remove_all(dir_.path(), ec);
            fs::remove_all(picked_.path(), ec);
            ::_exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Both commands answer null when there is no usable file, and fail only when the note itself does
// not exist. The PDF command also wants the type to be "pdf", so a stored docx is found by the
// source command alone.
TEST_F(TextCommandsTest, StoredPdfAndSourcePaths) {
    const std::int64_t id = note();
    struct Case {
        // An empty optional is stored as NULL, which is how a note without a source file looks.
        std::optional<std::string> path;
        std::optional<std::string> type;
        bool pdf_found;
        bool source_found;
    };
    // An absolute path outside the data folder is accepted for a source file, as for this Markdown
    // file. A relative path must stay inside: "../../etc/passwd" and the symlink below both give
    // null.
    const fs::path kept = outside("kept.md", "# md");
    // The files are put in place directly, without an import. The commands go by the path in the
    // note's row, so the folder "7" need not be the note's id.
    test_support::write_file(data() / "pdfs" / "7" / "a.pdf", "%PDF");
    test_support::write_file(data() / "sources" / "7" / "a.docx", "PK");
    fs::create_symlink(outside("out.pdf", "%PDF"), data() / "pdfs" / "7" / "link.pdf");
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {"pdfs/7/a.pdf", "pdf", true, true},
        {"sources/7/a.docx", "docx", false, true},
        {kept.string(), "markdown", false, true},
        {"pdfs/7/gone.pdf", "pdf", false, false},
        {(picked_.path() / "gone.md").string(), "markdown", false, false},
        {"../../etc/passwd", "pdf", false, false},
        {"pdfs/7/link.pdf", "pdf", false, false},
        {"pdfs/7", "pdf", false, false},
    };
    for (const auto& c : cases) {
        // One note is reused and both columns are set each time, so nothing carries over from the
        // case before.
        exec("UPDATE notes SET source_file_path = ?1, source_file_type = ?2 WHERE id = ?3", c.path,
             c.type, id);
        const std::string label = c.path.value_or("<none>");
        // An absolute path is expected back unchanged, and a relative one is joined to the data
        // folder. The value is used only where the case says the file is found, so the empty
        // default for a missing path does no harm.
        fs::path expected = c.path && fs::path(*c.path).is_absolute()
                                ? fs::path(*c.path)
                                : data() / c.path.value_or("");
        auto pdf = ok("get_pdf_absolute_path", {{"noteId", id}});
        auto source = ok("get_source_file_absolute_path", {{"noteId", id}});
        EXPECT_EQ(pdf, c.pdf_found ? nlohmann::ordered_json(expected.string()) : nullptr) << label;
        EXPECT_EQ(source, c.source_found ? nlohmann::ordered_json(expected.string()) : nullptr)
            << label;
    }
    EXPECT_EQ(error("get_pdf_absolute_path", {{"noteId", 999}}), "未找到: 笔记 999 不存在");
    EXPECT_EQ(error("get_source_file_absolute_path", {{"noteId", 999}}), "未找到: 笔记 999 不存在");
}

// The command copies the file, saves the path and type in the note, and answers with the path
// relative to the data folder. The path can then be looked up with get_source_file_absolute_path.
TEST_F(TextCommandsTest, AttachSourceFileCopiesIntoTheNotesSourcesFolder) {
    const std::int64_t id = note();
    // The ":" and the "?" in the name each become "_" in the stored copy, while the Chinese
    // letters and the extension stay.
    const fs::path source = outside("方案:v2?.docx", "PK first");
    const std::string prefix = "sources/" + std::to_string(id) + "/";
    EXPECT_EQ(ok("attach_source_file",
                 {{"noteId", id}, {"sourcePath", source.string()}, {"fileType", "docx"}}),
              prefix + "方案_v2_.docx");
    EXPECT_EQ(test_support::read_file(data() / (prefix + "方案_v2_.docx")), "PK first");
    EXPECT_EQ(value<std::string>("SELECT source_file_type FROM notes WHERE id = ?1", id), "docx");
    EXPECT_EQ(ok("get_source_file_absolute_path", {{"noteId", id}}),
              (data() / (prefix + "方案_v2_.docx")).string());

    // Another file of the same name gets a name of its own; the source is
    // only read.
    test_support::write_file(source, "PK second");
    // The name is already taken by the first copy, so "-1" goes in before the extension, which
    // gives "方案_v2_-1.docx".
    EXPECT_EQ(ok("attach_source_file",
                 {{"noteId", id}, {"sourcePath", source.string()}, {"fileType", "docx"}}),
              prefix + "方案_v2_-1.docx");
    EXPECT_EQ(test_support::read_file(source), "PK second");

    // A note in the trash counts as missing and gets the same error as an id that was never used.
    const std::int64_t trashed =
        exec("INSERT INTO notes (title, content, is_deleted) VALUES ('t', '', 1)");
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    // Each case has one wrong argument and the others valid, so the error can come only from that
    // one. A missing file and a folder get different messages, and a file type of just a blank
    // counts as empty.
    const Case cases[] = {
        {{{"noteId", 999}, {"sourcePath", source.string()}, {"fileType", "docx"}},
         "未找到: 笔记 999 不存在"},
        {{{"noteId", trashed}, {"sourcePath", source.string()}, {"fileType", "docx"}},
         "未找到: 笔记 " + std::to_string(trashed) + " 不存在"},
        {{{"noteId", id}, {"sourcePath", (picked_.path() / "none").string()}, {"fileType", "md"}},
         "未找到: 文件不存在: " + (picked_.path() / "none").string()},
        {{{"noteId", id}, {"sourcePath", picked_.path().string()}, {"fileType", "md"}},
         "参数无效: 不是普通文件: " + picked_.path().string()},
        {{{"noteId", id}, {"sourcePath", std::string("a\0b", 3)}, {"fileType", "md"}},
         "路径中含有 NUL 字符: sourcePath"},
        {{{"noteId", id}, {"sourcePath", source.string()}, {"fileType", " "}},
         "参数无效: 文件类型不能为空"},
    };
    for (const auto& c : cases) EXPECT_EQ(error("attach_source_file", c.args), c.error) << c.args;
    // A refused call must not leave an empty folder behind for the note it could not find.
    EXPECT_FALSE(fs::exists(data() / "sources" / "999"));
    EXPECT_FALSE(fs::exists(data() / "sources" / std::to_string(trashed)));
}

// The explicit length keeps the leading NUL in the data. The four bytes 00 FF 68 69 encode to
// "AP9oaQ==", padded because four is not a multiple of three. An empty file is valid and gives an
// empty string.
TEST_F(TextCommandsTest, ReadFileAsBase64) {
    EXPECT_EQ(ok("read_file_as_base64",
                 {{"path", outside("a.bin", std::string("\0\xFFhi", 4)).string()}}),
              "AP9oaQ==");
    EXPECT_EQ(ok("read_file_as_base64", {{"path", outside("empty", "").string()}}), "");
    const fs::path big = outside("big.bin", "x");
    // The file is grown to 67108865 bytes, one over the limit, without writing that much data from
    // the test.
    fs::resize_file(big, 64ull * 1024 * 1024 + 1);
    EXPECT_EQ(error("read_file_as_base64", {{"path", big.string()}}),
              "参数无效: 文件过大，上限 64 MB: " + big.string());
    const fs::path missing = picked_.path() / "missing";
    EXPECT_EQ(error("read_file_as_base64", {{"path", missing.string()}}),
              "未找到: 文件不存在: " + missing.string());
    EXPECT_EQ(error("read_file_as_base64", {{"path", picked_.path().string()}}),
              "参数无效: 不是普通文件: " + picked_.path().string());
    // Cut at the NUL, this path would be "/etc", a folder. The error names the NUL and not the
    // file kind, so the whole string is checked before the path is used.
    EXPECT_EQ(error("read_file_as_base64", {{"path", std::string("/etc\0/x", 7)}}),
              "路径中含有 NUL 字符: path");
}

}  // namespace
