// The converter with this machine's real LibreOffice: a .doc that soffice
// wrote itself and an HTML page become Word packages holding their text,
// and the commands answer for the real program. Each soffice run takes a
// second or two, so the runs are few.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <string>

#include "crypto/crypto.h"
#include "services/converter.h"
#include "state_fixture.h"
#include "test_support.h"
#include "util/child_process.h"

namespace {

namespace fs = std::filesystem;
namespace converter = velmora::services::converter;
using test_support::read_file;
using test_support::write_file;

// The text of one member of a ZIP archive given as bytes ("" when missing).
std::string zip_member(const std::string& archive, const char* member) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves ownership of the bytes with the caller: libzip reads straight from `archive`,
    // which must outlive the source.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) return "";
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!za) {
        // A failed open does not take the source over, so it is freed here; after a successful
        // open, closing the archive releases it.
        zip_source_free(source);
        return "";
    }
    std::string text;
    zip_stat_t st;
    if (zip_stat(za, member, 0, &st) == 0) {
        if (zip_file_t* file = zip_fopen(za, member, 0)) {
            // st.size is the uncompressed size, so one read can take the whole member.
            text.resize(st.size);
            auto n = zip_fread(file, text.data(), st.size);
            // Cuts the buffer to what was really read; a negative count, meaning a read error,
            // gives the empty text.
            text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            zip_fclose(file);
        }
    }
    zip_close(za);
    return text;
}

// Has soffice itself turn `input` into a file of `format` in `out_dir`, as
// a user's older office program would have saved it.
void soffice_save_as(const fs::path& input, const std::string& format, const fs::path& out_dir,
                     const fs::path& profile) {
    // ASSERT macros return from the function they stand in, hence the void result. A failure here
    // ends only this helper, and the calling test goes on to its own check of the file.
    auto found = converter::converter_status();
    ASSERT_TRUE(found.has_value()) << "soffice is not installed";
    // The run gets its own profile folder, so it neither touches nor waits on the profile of an
    // office program the user has open.
    auto child = velmora::util::ChildProcess::start(
        found->program,
        {"-env:UserInstallation=file://" + profile.string(), "--headless", "--convert-to", format,
         "--outdir", out_dir.string(), input.string()},
        out_dir.parent_path());
    ASSERT_TRUE(child.has_value()) << child.error();
    child->close_input();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Drops the output line by line until read_line answers anything but Ok. One deadline covers
    // all the reads, so a chatty program cannot extend it; finish then allows two more minutes for
    // the exit.
    while (child->read_line(line, 1 << 20, deadline) == velmora::util::ChildProcess::IoStatus::Ok) {
    }
    ASSERT_EQ(child->finish(std::chrono::minutes(2)), 0);
}

class ConverterSoffice : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        converter::reset_converter_status_for_tests();
    }
    void TearDown() override { converter::reset_converter_status_for_tests(); }

    // Holds the inputs, the profile and the results. gtest builds a new fixture for each test, so
    // no test sees another's files.
    test_support::TempDir work_;
};

TEST_F(ConverterSoffice, TurnsAnOldDocAndAnHtmlPageIntoDocx) {
    const fs::path in = work_.path() / "in";
    write_file(in / "会议纪要.txt", "会议纪要\n第一项：预算通过\n");
    // The .doc goes beside its source under the same base name, and soffice runs in the folder
    // above, which also holds the profile.
    soffice_save_as(in / "会议纪要.txt", "doc", in, work_.path() / "profile");
    const fs::path doc = in / "会议纪要.doc";
    // Makes sure the input really is the old binary format; otherwise the conversion below could
    // succeed on something else.
    ASSERT_TRUE(read_file(doc).starts_with("\xD0\xCF\x11\xE0")) << "soffice wrote no .doc";

    auto from_doc = converter::convert_doc_to_docx(doc, work_.path() / "out");
    ASSERT_TRUE(from_doc.has_value()) << from_doc.error().display();
    EXPECT_EQ(*from_doc, work_.path() / "out" / "会议纪要.docx");
    std::string docx = read_file(*from_doc);
    EXPECT_TRUE(docx.starts_with("PK\x03\x04"));
    // Members are normally compressed, so the text cannot be searched for in the package bytes and
    // the main document part is unpacked first.
    EXPECT_NE(zip_member(docx, "word/document.xml").find("第一项：预算通过"), std::string::npos);

    write_file(in / "note.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
               "<h1>标题</h1><p>网页正文 <b>加粗</b></p></body></html>");
    auto from_html = converter::convert_doc_to_docx(in / "note.html", work_.path() / "out");
    ASSERT_TRUE(from_html.has_value()) << from_html.error().display();
    std::string html_docx = read_file(*from_html);
    EXPECT_TRUE(html_docx.starts_with("PK\x03\x04"));
    // The search stops before the bold word, because Word files keep differently formatted text in
    // separate runs with markup between them.
    EXPECT_NE(zip_member(html_docx, "word/document.xml").find("网页正文"), std::string::npos);
}

TEST_F(ConverterSoffice, CommandsAnswerForTheRealProgram) {
    auto status = ok("get_converter_status");
    // Without the real program nothing below has a meaning, so the test stops here and says why.
    ASSERT_EQ(status["available"], true) << "soffice is not installed";

    auto diagnosis = ok("diagnose_doc_converter");
    EXPECT_EQ(diagnosis["path"], status["path"]);
    // A null version makes get throw, which also fails the test. The number is left open, as it
    // depends on the machine.
    EXPECT_TRUE(diagnosis["version"].get<std::string>().starts_with("LibreOffice "))
        << diagnosis.dump();
    EXPECT_EQ(diagnosis["testOk"], true) << diagnosis.dump();

    // The short .htm ending has to take the HTML route too.
    const fs::path page = work_.path() / "page.htm";
    write_file(
        page,
        "<html><head><meta charset=\"utf-8\"></head><body><p>Base64 里的文档</p></body></html>");
    auto answer = ok("convert_doc_to_docx_base64", {{"path", page.string()}});
    auto bytes = velmora::crypto::base64_decode(answer.get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    // The decoded bytes are copied into a string because zip_member reads its archive from one,
    // and `docx` stays alive through that call.
    std::string docx(bytes->begin(), bytes->end());
    EXPECT_TRUE(docx.starts_with("PK\x03\x04"));
    EXPECT_NE(zip_member(docx, "word/document.xml").find("里的文档"), std::string::npos);
}

}  // namespace
