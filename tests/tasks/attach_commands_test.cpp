// The task attachment commands end to end: the stored names and rows of each
// add, the refusals (blocked extensions, strict Base64, missing tasks and
// files) that store nothing, files shared by identical rows and removed with
// the last one, positions and reordering, and deletes that never reach out
// of the data directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "attach_fixture.h"
#include "json_helpers.h"
#include "services/task_attachment.h"

namespace {

namespace fs = std::filesystem;
using attach_test::base64;
using attach_test::json;
using attach_test::ojson;
using test_support::ids_of;
using test_support::keys_of;
using test_support::read_file;
using test_support::write_file;

// Commands go through the helpers ok() and error(), and each result is then checked in up to three
// places: the JSON answer, the rows of task_attachments, and the files under the data directory. A
// refused add must leave both the table and the disk as they were.
class AttachCommands : public attach_test::TaskAttachmentTest {};

TEST_F(AttachCommands, Base64AddStoresTheFileUnderItsCleanNameAndAnswersTheRow) {
    auto t = task();
    // The capture has to exist before the add, because the log line checked below is written while
    // the command runs.
    test_support::LogCapture log;
    auto a = add(t, "Report.PDF", "%PDF-1.4 body");
    // The expected keys are not in alphabetical order, so the comparison also fixes the order in
    // which the answer lists its fields.
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"id", "task_id", "rel_path", "file_name",
                                                    "mime", "size", "sort_order", "created_at"}));
    EXPECT_EQ(a["task_id"], t);
    // Only the extension is lower-cased, and only in the stored name; file_name keeps the spelling
    // the caller gave.
    EXPECT_EQ(a["rel_path"], rel(t, "Report.pdf"));
    EXPECT_EQ(a["file_name"], "Report.PDF");
    EXPECT_EQ(a["mime"], "application/pdf");
    EXPECT_EQ(a["size"], 13);
    EXPECT_EQ(a["sort_order"], 0);
    // The value depends on the clock, so only its length is checked: 10 characters of date, a
    // separator and 8 of time make 19.
    EXPECT_EQ(a["created_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(read_file(stored(a)), "%PDF-1.4 body");
    EXPECT_TRUE(log.contains("任务 " + std::to_string(t) + " 新增附件 " + rel(t, "Report.pdf") +
                             " (13 bytes)"));
    // The list must return the very record the add answered, field for field.
    EXPECT_EQ(list(t), ojson::array({a}));
    EXPECT_EQ(ok("get_task", {{"id", t}})["attachment_count"], 1);
}

TEST_F(AttachCommands, NamesAreCutToTheirLastComponentAndGetAnExtension) {
    struct Case {
        std::string file_name, stored_name, mime;
    };
    // The stem is cleaned apart from the extension. "CON.zip" shows it: the stem "CON" is a
    // reserved name and gets a "_", while sanitize_file_name leaves a whole name such as "con.txt"
    // alone. The MIME type follows the last extension, so "archive.tar.gz" counts as gzip.
    const std::vector<Case> cases = {
        {"Makefile", "Makefile.bin", "application/octet-stream"},
        {"", "attachment.bin", "application/octet-stream"},
        {"a/b/c.txt", "c.txt", "text/plain"},
        {"../../escape.md", "escape.md", "text/plain"},
        {"archive.tar.gz", "archive.tar.gz", "application/gzip"},
        {"shot.PNG", "shot.png", "image/png"},
        {"a:b?.csv", "a_b_.csv", "text/csv"},
        {"CON.zip", "_CON.zip", "application/zip"},
    };
    auto t = task();
    int n = 0;
    for (const auto& c : cases) {
        // Every add gets different bytes ("content 1", "content 2" and so on), so two cases that
        // cleaned to one name would show up as a "-1" name instead of quietly sharing a file.
        auto a = add(t, c.file_name, "content " + std::to_string(++n));
        EXPECT_EQ(a["rel_path"], rel(t, c.stored_name)) << c.file_name;
        // The row keeps the name exactly as given, even when it is empty or holds "../".
        EXPECT_EQ(a["file_name"], c.file_name);
        EXPECT_EQ(a["mime"], c.mime) << c.file_name;
        EXPECT_TRUE(fs::is_regular_file(task_folder(t) / c.stored_name)) << c.stored_name;
    }
}

TEST_F(AttachCommands, BlockedExtensionsStoreNothingOnEveryAddPath) {
    auto t = task();
    EXPECT_EQ(add_error(t, "setup.EXE", base64("MZ")), "出于安全考虑，禁止保存 .exe 文件为附件");
    // The last letter is U+212A, which lower-cases to a plain "k"; the check has to run on the
    // lowered extension, and that is also the one the message shows.
    EXPECT_EQ(add_error(t, "tool.AP\u212A", base64("MZ")),
              "出于安全考虑，禁止保存 .apk 文件为附件");

    write_file(dir_.path() / "outside" / "run.sh", "#!/bin/sh\n");
    EXPECT_EQ(error("add_task_attachment_from_path",
                    {{"taskId", t}, {"sourcePath", (dir_.path() / "outside" / "run.sh").string()}}),
              "出于安全考虑，禁止保存 .sh 文件为附件");
    EXPECT_EQ(rows(), 0);
    // The extension is checked before the task folder is made, so a refusal leaves no empty folder
    // behind.
    EXPECT_FALSE(fs::exists(task_folder(t)));
}

TEST_F(AttachCommands, Base64IsDecodedStrictly) {
    auto t = task();
    // "aGk=" is the valid form of "hi". The cases lack the padding, add white space or a data URL
    // prefix, misplace the "=" or use a foreign character. "aGl=" is subtler: "k" is 36 (100100)
    // and "l" is 37 (100101), so the two bits that belong to no byte are not zero, and a lenient
    // decoder would still answer "hi".
    for (const std::string text :
         {"aGk", "aGk=\n", " aGk=", "data:text/plain;base64,aGk=", "aGl=", "aG=k", "a*k="}) {
        auto message = add_error(t, "hi.txt", text);
        EXPECT_TRUE(message.starts_with("base64 解码失败: ")) << text << " -> " << message;
        // Some reason has to follow the prefix; its wording is left open.
        EXPECT_GT(message.size(), std::string("base64 解码失败: ").size()) << text;
    }
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(fs::exists(task_folder(t)));
    // The same name with correct Base64 is accepted, so the refusals above came from the encoding
    // alone.
    EXPECT_EQ(add(t, "hi.txt", "hi")["size"], 2);
}

TEST_F(AttachCommands, AddsNeedALiveTaskAndARegularSourceFile) {
    // The row exists with is_deleted set to 1, yet the adds must answer exactly as for an id that
    // was never used.
    auto deleted = task(/*deleted=*/true);
    auto live = task();
    write_file(dir_.path() / "in" / "a.txt", "a");
    EXPECT_EQ(add_error(9999, "a.txt", base64("a")), "未找到: 任务 9999 不存在");
    EXPECT_EQ(add_error(deleted, "a.txt", base64("a")),
              "未找到: 任务 " + std::to_string(deleted) + " 不存在");
    // The source file is a good one here, so the error can only come from the task.
    EXPECT_EQ(error("add_task_attachment_from_path",
                    {{"taskId", deleted}, {"sourcePath", (dir_.path() / "in" / "a.txt").string()}}),
              "未找到: 任务 " + std::to_string(deleted) + " 不存在");
    // A folder is answered like a path that does not exist: only a regular file can be a source.
    for (const auto& source : {dir_.path() / "in", dir_.path() / "in" / "missing.txt"}) {
        EXPECT_EQ(error("add_task_attachment_from_path",
                        {{"taskId", live}, {"sourcePath", source.string()}}),
                  "未找到: 文件不存在: " + source.string());
    }
    EXPECT_EQ(rows(), 0);
}

TEST_F(AttachCommands, PathAddCopiesTheFileThroughLinksUnderItsOwnName) {
    auto t = task();
    auto source = dir_.path() / "in" / "季度 报告.DOCX";
    write_file(source, "docx bytes");
    fs::create_symlink(source, dir_.path() / "in" / "link.docx");

    auto a = add_path(t, source);
    EXPECT_EQ(a["rel_path"], rel(t, "季度 报告.docx"));
    EXPECT_EQ(a["file_name"], "季度 报告.DOCX");
    EXPECT_EQ(a["mime"], "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(a["size"], 10);
    EXPECT_EQ(read_file(stored(a)), "docx bytes");

    // The stored name comes from the link, not from its target. The bytes equal those already
    // stored, but the names differ, so this becomes a file of its own.
    auto linked = add_path(t, dir_.path() / "in" / "link.docx");
    EXPECT_EQ(linked["rel_path"], rel(t, "link.docx"));
    // is_symlink does not follow links, so this tells a real copy from a copied link; reading the
    // content alone could not.
    EXPECT_FALSE(fs::is_symlink(stored(linked)));
    EXPECT_EQ(read_file(stored(linked)), "docx bytes");

    // The byte 0xFF never occurs in UTF-8. The whole name is given up, the readable ".txt"
    // included, and the default name takes its place.
    auto odd = dir_.path() / "in" / std::string("bad\xff name.txt");
    write_file(odd, "odd");
    auto b = add_path(t, odd);
    EXPECT_EQ(b["file_name"], "attachment.bin");
    EXPECT_EQ(b["rel_path"], rel(t, "attachment.bin"));
}

TEST_F(AttachCommands, IdenticalFilesAreSharedAndGoWithTheirLastRow) {
    auto t = task();
    // Sharing needs both the same cleaned name and the same bytes. "other bytes" finds note.txt
    // taken and becomes note-1.txt; "third" matches neither file and becomes note-2.txt.
    auto first = add(t, "note.txt", "same bytes");
    auto second = add(t, "note.txt", "same bytes");
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_EQ(first["rel_path"], second["rel_path"]);
    EXPECT_EQ(add(t, "note.txt", "other bytes")["rel_path"], rel(t, "note-1.txt"));
    EXPECT_EQ(add(t, "note.txt", "third")["rel_path"], rel(t, "note-2.txt"));

    // The same bytes from a local file join the same file too.
    write_file(dir_.path() / "in" / "note.txt", "same bytes");
    auto third = add_path(t, dir_.path() / "in" / "note.txt");
    EXPECT_EQ(third["rel_path"], first["rel_path"]);

    // Three rows name note.txt by now. The file must outlive the first two deletes and go with the
    // third, while note-1.txt belongs to another row and stays.
    EXPECT_TRUE(remove(first["id"].get<std::int64_t>()));
    EXPECT_TRUE(remove(third["id"].get<std::int64_t>()));
    EXPECT_EQ(read_file(stored(second)), "same bytes");
    EXPECT_TRUE(remove(second["id"].get<std::int64_t>()));
    EXPECT_FALSE(fs::exists(stored(second)));
    EXPECT_TRUE(fs::exists(task_folder(t) / "note-1.txt"));
}

TEST_F(AttachCommands, DeleteAnswersWhetherARowWentAndToleratesAMissingFile) {
    auto t = task();
    // An unknown id is a normal answer of false, not an error.
    EXPECT_FALSE(remove(4242));
    auto a = add(t, "gone.txt", "x");
    // The file is taken away behind the program's back; the row must still go and the answer must
    // still be true.
    fs::remove(stored(a));
    EXPECT_TRUE(remove(a["id"].get<std::int64_t>()));
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(list(t), ojson::array());
    // Listing an unknown task gives an empty array, unlike an add, which reports the task as
    // missing.
    EXPECT_EQ(list(777), ojson::array());
}

TEST_F(AttachCommands, NewRowsGoLastAndReorderRenumbersOnlyTheListedRowsOfTheTask) {
    auto t = task();
    auto other_task = task();
    auto a = add(t, "a.txt", "a")["id"].get<std::int64_t>();
    auto b = add(t, "b.txt", "b")["id"].get<std::int64_t>();
    auto c = add(t, "c.txt", "c")["id"].get<std::int64_t>();
    auto foreign = add(other_task, "f.txt", "f")["id"].get<std::int64_t>();
    // This leaves a gap: a has 0 and c has 2. The new row gets the highest order plus one, 3;
    // counting the rows would give 2 and tie with c.
    EXPECT_TRUE(remove(b));
    auto d = add(t, "d.txt", "d");
    EXPECT_EQ(d["sort_order"], 3);
    auto did = d["id"].get<std::int64_t>();

    // Reads the orders in the sequence the list returns them, so they line up with
    // ids_of(list(...)).
    auto orders = [&](std::int64_t task_id) {
        std::vector<std::int64_t> out;
        for (const auto& row : list(task_id)) out.push_back(row["sort_order"].get<std::int64_t>());
        return out;
    };
    EXPECT_EQ(ok("reorder_task_attachments", {{"taskId", t}, {"ids", {c, a, did}}}), nullptr);
    EXPECT_EQ(ids_of(list(t)), (std::vector<std::int64_t>{c, a, did}));
    EXPECT_EQ(orders(t), (std::vector<std::int64_t>{0, 1, 2}));

    // Unlisted rows keep their place; foreign and unknown ids change nothing;
    // an id given twice ends at its last position.
    EXPECT_EQ(ok("reorder_task_attachments", {{"taskId", t}, {"ids", {foreign, 999, a, did, a}}}),
              nullptr);
    EXPECT_EQ(ids_of(list(t)), (std::vector<std::int64_t>{c, did, a}));
    // A row's order is its index in the given list, and skipped ids use up an index too. With
    // {foreign, 999, a, did, a}, a first gets 2, did gets 3, and a then ends at 4; c is not listed
    // and keeps 0.
    EXPECT_EQ(orders(t), (std::vector<std::int64_t>{0, 3, 4}));
    EXPECT_EQ(orders(other_task), (std::vector<std::int64_t>{0}));
    // json::array() is spelled out because an empty {} would become a JSON null instead of an
    // empty list.
    EXPECT_EQ(ok("reorder_task_attachments", {{"taskId", t}, {"ids", json::array()}}), nullptr);
    EXPECT_EQ(orders(t), (std::vector<std::int64_t>{0, 3, 4}));
}

TEST_F(AttachCommands, DeleteNeverRemovesAFileOutsideTheDataDirectory) {
    auto t = task();
    test_support::TempDir outside;
    write_file(outside.path() / "keep.txt", "precious");
    auto climb = fs::relative(outside.path() / "keep.txt", data_dir()).string();
    // Guards the setup: without a leading "../" the path would not leave the data directory and
    // the test would prove nothing.
    ASSERT_TRUE(climb.starts_with("../")) << climb;
    // The row is written straight into the table because an add cuts names to their last component
    // and could not produce such a path.
    exec("INSERT INTO task_attachments (task_id, rel_path, file_name) VALUES (?1, ?2, 'x')", t,
         climb);
    // A task folder that is a link to a folder outside.
    fs::create_directories(data_dir() / "vl_assets" / "task_files");
    // The task folder itself must not exist yet, or the link could not be made. The second row's
    // path looks harmless as text and leaves the data directory only once the link is resolved, so
    // a check for "../" alone would miss it.
    fs::create_symlink(outside.path(), task_folder(t));
    exec("INSERT INTO task_attachments (task_id, rel_path, file_name) VALUES (?1, ?2, 'y')", t,
         rel(t, "keep.txt"));

    test_support::LogCapture log;
    // The ids are collected once before the first delete. Each answer is true because the row goes
    // even when its file is left alone.
    for (auto id : ids_of(list(t))) EXPECT_TRUE(remove(id));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "precious");
    // One warning for each row: the climbing path and the linked folder.
    EXPECT_EQ(log.count("任务附件路径非法"), 2u);
    EXPECT_EQ(rows(), 0);
}

}  // namespace
