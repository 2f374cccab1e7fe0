// The converter's commands through the dispatcher, against a stand-in
// soffice.
#include <gtest/gtest.h>

#include <string>

#include "converter_standin.h"
#include "crypto/crypto.h"
#include "state_fixture.h"
#include "util/byte_view.h"

namespace {

namespace fs = std::filesystem;
using converter_test::StandInTest;
using test_support::write_file;

// Runs the converter commands end to end while a shell script plays soffice, then checks both the
// JSON answer and the arguments the script recorded. One base supplies the command calls, the
// other swaps PATH and clears the cached look-up. A test installs a behaviour, sends a command and
// reads the last run back. Installing again only rewrites the same program path, so a look-up
// already cached stays good.
class ConverterCommands : public test_support::StateCommandTest, protected StandInTest {};

TEST_F(ConverterCommands, StatusNamesTheConverterFound) {
    fs::path program = install(converter_test::kWriteZip);
    EXPECT_EQ(ok("get_converter_status").dump(),
              nlohmann::ordered_json(
                  {{"available", true}, {"name", "LibreOffice"}, {"path", program.string()}})
                  .dump());

    // Clears the cached look-up as well as PATH; a changed PATH alone would leave the earlier
    // answer standing.
    hide_every_soffice();
    EXPECT_EQ(ok("get_converter_status").dump(), R"({"available":false,"name":null,"path":null})");
}

TEST_F(ConverterCommands, DiagnosisGivesVersionAndTestConversion) {
    fs::path program = install(converter_test::kWriteZip);
    auto good = ok("diagnose_doc_converter");
    EXPECT_EQ(good["available"], true);
    EXPECT_EQ(good["path"], program.string());
    EXPECT_EQ(good["version"], "LibreOffice 9.9.9.9 stand-in");
    EXPECT_TRUE(good["versionError"].is_null());
    EXPECT_EQ(good["testOk"], true) << good.dump();
    EXPECT_TRUE(good["testError"].is_null());
    // Each run overwrites the argument file, so finding --convert-to there shows that the test
    // conversion ran after the version query.
    EXPECT_TRUE(good["testMillis"].is_number_integer());
    // The test page went in as HTML, into a folder removed afterwards.
    EXPECT_EQ(last_arg_after("--convert-to"), "docx:MS Word 2007 XML");
    EXPECT_FALSE(fs::exists(last_arg_after("--outdir")));

    // With an empty version the script echoes a bare newline, which has to count as no output.
    install(std::string(converter_test::kWriteText), "");
    auto bad = ok("diagnose_doc_converter");
    EXPECT_TRUE(bad["version"].is_null());
    EXPECT_EQ(bad["versionError"], "LibreOffice 版本查询失败: 无输出");
    EXPECT_EQ(bad["testOk"], false);
    EXPECT_TRUE(bad["testError"].get<std::string>().starts_with("转换器输出的不是 docx 文件"))
        << bad.dump();

    hide_every_soffice();
    auto none = ok("diagnose_doc_converter");
    EXPECT_TRUE(none["testMillis"].is_number_integer());
    // The duration differs from run to run, so its type is checked and the key removed before the
    // exact comparison.
    none.erase("testMillis");
    EXPECT_EQ(none.dump(),
              R"({"available":false,"name":null,"path":null,"version":null,"versionError":null,)"
              R"("testOk":false,"testError":"LibreOffice 不可用"})");
}

TEST_F(ConverterCommands, ConvertsToBase64AndLeavesNothingBehind) {
    install(converter_test::kWriteZip);
    fs::path doc = dir().path() / "in" / "old.doc";
    write_file(doc, "\xD0\xCF\x11\xE0 old document");
    auto answer = ok("convert_doc_to_docx_base64", {{"path", doc.string()}});
    // The literal is split because a hex escape takes every hex digit after it: joined, \x04d
    // would be read as one character.
    std::string expected =
        "PK\x03\x04"
        "docx";
    EXPECT_EQ(answer, velmora::crypto::base64_encode(velmora::util::byte_view(expected)));
    EXPECT_EQ(last_args().back(), doc.string());
    fs::path out = last_arg_after("--outdir");
    // An absent option yields an empty path, which never exists, so the next check would pass
    // without proving anything.
    ASSERT_FALSE(out.empty());
    EXPECT_FALSE(fs::exists(out)) << out;
    // The source stays as it was.
    EXPECT_EQ(test_support::read_file(doc), "\xD0\xCF\x11\xE0 old document");

    fs::path missing = dir().path() / "in" / "gone.doc";
    EXPECT_EQ(error("convert_doc_to_docx_base64", {{"path", missing.string()}}),
              "源文件不存在: " + missing.string());
    EXPECT_EQ(error("convert_doc_to_docx_base64"),
              "invalid args `path` for command `convert_doc_to_docx_base64`: command "
              "convert_doc_to_docx_base64 missing required key path");

    // 64 MB is 67108864 bytes and this is one more; truncate keeps the ZIP start, so only the size
    // can be refused.
    install(std::string(converter_test::kWriteZip) + R"(; truncate -s 67108865 "$out")");
    EXPECT_EQ(error("convert_doc_to_docx_base64", {{"path", doc.string()}}),
              "转换后的 docx 过大（超过 64 MB）");
    EXPECT_FALSE(fs::exists(last_arg_after("--outdir")));
}

}  // namespace
