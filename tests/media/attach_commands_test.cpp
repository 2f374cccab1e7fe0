// Note attachments through the dispatcher on a temporary data folder: the
// attachments folder of the asset tree, unique names, plain files even for
// an encrypted note, refused extensions, copies of local files, and the
// removal of a note's attachments.
#include <gtest/gtest.h>

#include <string>

#include "media_fixture.h"

namespace {

using media_test::base64;
using media_test::Json;
namespace fs = std::filesystem;

// Saves attachments from Base64 and from local files, then checks the returned path against what
// is on disk. Both sources store into the same folder per note and share the rule on refused
// extensions, so the tests try each rule through both where it matters. The path a save returns is
// the one later reads use.
class NoteAttachments : public media_test::MediaTest {
  protected:
    Json save(std::int64_t id, const std::string& name, const std::string& bytes) {
        return ok("save_note_attachment",
                  {{"noteId", id}, {"fileName", name}, {"base64Data", base64(bytes)}});
    }
};

TEST_F(NoteAttachments, AttachmentsStayPlainAndTakeUniqueNames) {
    EXPECT_EQ(ok("get_attachments_dir", {{"ignored", 1}}),
              (data_ / "vl_assets" / "attachments").string());
    auto id = encrypted_note();  // the vault stays locked: attachments are never sealed
    auto first = save(id, "报告.pdf", "%PDF-1");
    EXPECT_EQ(first, (folder("attachments", id) / "报告.pdf").string());
    // Same name and same bytes: the existing path comes back and no second file is made.
    EXPECT_EQ(save(id, "报告.pdf", "%PDF-1"), first);
    // Other bytes under a taken name get a counter before the extension, and the first file keeps
    // its content.
    EXPECT_EQ(save(id, "报告.pdf", "%PDF-2"), (folder("attachments", id) / "报告-1.pdf").string());
    EXPECT_EQ(test_support::read_file(first.get<std::string>()), "%PDF-1");

    // The stored name is the last part of the source path, with the double extension intact.
    const fs::path source = dir_.path() / "data.tar.gz";
    test_support::write_file(source, "gz");
    EXPECT_EQ(
        ok("save_note_attachment_from_path", {{"noteId", id}, {"sourcePath", source.string()}}),
        (folder("attachments", id) / "data.tar.gz").string());

    // Has to exist before the delete, whose log line it is meant to catch.
    test_support::LogCapture log;
    EXPECT_EQ(ok("delete_note_attachments", {{"noteId", id}}), nullptr);
    EXPECT_FALSE(fs::exists(folder("attachments", id)));
    EXPECT_TRUE(log.contains("已删除笔记 " + std::to_string(id) + " 的所有附件"));
}

TEST_F(NoteAttachments, ExtensionsThatRunCodeAreRefusedFromBothSources) {
    auto id = note();
    for (const char* name : {"setup.EXE", "run.sh", "x.Jar"}) {
        // Builds the extension as the message shows it: "setup.EXE" gives "exe", so the refusal
        // ignores case.
        std::string lower(name);
        lower = lower.substr(lower.rfind('.') + 1);
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        EXPECT_EQ(error("save_note_attachment",
                        {{"noteId", id}, {"fileName", name}, {"base64Data", base64("MZ")}}),
                  "出于安全考虑，禁止保存 ." + lower + " 文件为附件");
        // The file really exists, so the refusal is about its extension and not about a missing
        // source.
        const fs::path source = dir_.path() / name;
        test_support::write_file(source, "MZ");
        EXPECT_EQ(error("save_note_attachment_from_path",
                        {{"noteId", id}, {"sourcePath", source.string()}}),
                  "出于安全考虑，禁止保存 ." + lower + " 文件为附件");
    }
    // All six attempts were turned down before the note's folder was created.
    EXPECT_FALSE(fs::exists(folder("attachments", id)));
}

}  // namespace
