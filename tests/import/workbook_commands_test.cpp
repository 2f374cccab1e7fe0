// The workbook commands through the dispatcher: the preview of a note's
// attached workbook by its path in the data directory, and the import of
// workbook files as notes with the workbook attached and linked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/asset_path.h"
#include "services/excel_parser.h"
#include "state_fixture.h"
#include "test_support.h"
#include "workbook_files.h"

namespace {

namespace fs = std::filesystem;
namespace excel = velmora::services::excel_parser;
using test_support::read_file;
using test_support::write_file;

// Runs the preview and import commands and checks their JSON answers, then the database rows and
// the stored file. A source workbook is made for each test outside the data directory. Preview
// takes a path relative to the data directory, so its test first copies the workbook there; import
// takes full paths from elsewhere and stores the copy itself. Expected Markdown mostly comes from
// calling parse_workbook_file directly, so these tests cover what the commands do around the
// parser, not the rendering itself.
const char* kTwoSheets = R"PY(
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "计划"
ws.append(["任务", "天数"])
ws.append(["写报告", 3])
ws.append(["复盘", 1])
wb.create_sheet("备注")["A1"] = "无"
wb.save(out)
)PY";

class WorkbookCommands : public test_support::StateCommandTest {
  protected:
    // The base set-up has to run first because state_ is read right after it. If the workbook
    // cannot be made, the fatal assertion keeps the test body from running. The space in the file
    // name matters later, where the import test expects it encoded in the link.
    void SetUp() override {
        StateCommandTest::SetUp();
        data_ = state_->data_dir;
        ASSERT_TRUE(
            workbook_test::run_openpyxl(files_.path(), kTwoSheets, files_.path() / "周 计划.xlsx"));
    }

    // Root against which the "rel" argument of the preview is resolved.
    fs::path data_;
    // Stands for the user's own folder: import reads from here, and preview must not reach it.
    test_support::TempDir files_;
};

TEST_F(WorkbookCommands, PreviewReadsAnAttachedWorkbook) {
    // No note with the id 7 is created, so the preview depends on the path alone and not on a row
    // in the database.
    const auto attached = data_ / "vl_assets/attachments/7/周 计划.xlsx";
    fs::create_directories(attached.parent_path());
    fs::copy_file(files_.path() / "周 计划.xlsx", attached);
    const auto expected = excel::parse_workbook_file(attached);
    ASSERT_TRUE(expected.has_value());

    auto answer = ok("preview_excel_attachment", {{"rel", "vl_assets/attachments/7/周 计划.xlsx"}});
    // Comparing the dumps of ordered JSON makes the order of the keys part of the check. The
    // heading row is not counted: the first sheet has three rows and reports 2, while the second
    // has a single cell, which becomes its heading, and reports 0 rows and 1 column.
    EXPECT_EQ(answer.dump(),
              nlohmann::ordered_json({{"sheets",
                                       {{{"name", "计划"}, {"rowCount", 2}, {"columnCount", 2}},
                                        {{"name", "备注"}, {"rowCount", 0}, {"columnCount", 1}}}},
                                      {"markdown", expected->markdown},
                                      {"truncatedSheets", nlohmann::json::array()},
                                      {"totalRows", 2}})
                  .dump());
    // Both sides above take their Markdown from the same parser, so this line checks that real
    // cell text is in it.
    EXPECT_NE(answer["markdown"].get<std::string>().find("| 写报告 | 3 |"), std::string::npos);
}

TEST_F(WorkbookCommands, PreviewStaysInsideTheDataDirectory) {
    // The table is well formed, so when it is reached through the link below, a refusal cannot be
    // blamed on its content.
    write_file(files_.path() / "outside.csv", "a\n1\n");
    fs::create_directories(data_ / "vl_assets/attachments");
    // The path through this link contains no "..", so only resolving the link shows that it leads
    // out of the data directory.
    fs::create_directory_symlink(files_.path(), data_ / "vl_assets/attachments/9");

    const std::string escaped = error("preview_excel_attachment", {{"rel", "../outside.csv"}});
    EXPECT_FALSE(escaped.empty());
    // The message must not quote the file either; "a\n" is its first line.
    EXPECT_EQ(escaped.find("a\n"), std::string::npos);
    const std::string linked =
        error("preview_excel_attachment", {{"rel", "vl_assets/attachments/9/outside.csv"}});
    EXPECT_FALSE(linked.empty());
    // A path that stays inside but names nothing gets the ordinary missing-file text with the full
    // path.
    EXPECT_EQ(error("preview_excel_attachment", {{"rel", "vl_assets/attachments/1/none.xlsx"}}),
              "文件不存在: " + (data_ / "vl_assets/attachments/1/none.xlsx").string());
    // With no arguments at all, the error has to name the one that is missing.
    EXPECT_NE(error("preview_excel_attachment").find("rel"), std::string::npos);
}

TEST_F(WorkbookCommands, ImportMakesOneLinkedNotePerFileAndReportsTheRest) {
    const auto folder = exec("INSERT INTO folders (name) VALUES ('表格')");
    write_file(files_.path() / "清单.csv", "项,数\n笔,2\n");
    write_file(files_.path() / "坏.xlsx", "not a workbook");
    const auto good = files_.path() / "周 计划.xlsx";
    const auto missing = files_.path() / "没有.xlsx";

    // The two bad files stand between the good ones, so the test also shows that a failure does
    // not stop the files after it. Both lists keep the order of the request: the CSV comes last
    // and is noteIds[1].
    auto answer =
        ok("import_excel_files", {{"paths",
                                   {good.string(), (files_.path() / "坏.xlsx").string(),
                                    missing.string(), (files_.path() / "清单.csv").string()}},
                                  {"folderId", folder}});
    ASSERT_EQ(answer["noteIds"].size(), 2u) << answer.dump();
    ASSERT_EQ(answer["failures"].size(), 2u);
    EXPECT_EQ(answer["failures"][0]["path"], (files_.path() / "坏.xlsx").string());
    EXPECT_EQ(answer["failures"][0]["error"],
              "无法识别的表格文件（不是 Excel / ODS 格式，或文件已损坏）: 坏.xlsx");
    EXPECT_EQ(answer["failures"][1]["error"], "文件不存在: " + missing.string());
    // Exactly two rows, so a file that failed has left no empty note behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 2);

    const std::int64_t id = answer["noteIds"][0];
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), "周 计划");
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id FROM notes WHERE id = ?1", id), folder);
    const auto content = value<std::string>("SELECT content FROM notes WHERE id = ?1", id);
    // The attachment folder carries the note's id, so the link can only be built once the id is
    // known. The space becomes %20 while the Chinese characters stay as they are; the link's label
    // keeps the plain file name.
    const std::string link =
        "vl-asset://vl_assets/attachments/" + std::to_string(id) + "/周%20计划.xlsx";
    EXPECT_EQ(content,
              "[周 计划.xlsx](" + link + ")\n" + excel::parse_workbook_file(good)->markdown);
    // The link names the stored copy, byte for byte the imported file.
    const auto stored = velmora::services::asset_path::resolve_content_asset_path(link, data_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(read_file(*stored), read_file(good));

    // The CSV went in as the fourth path but is the second note, since failures take no place in
    // noteIds.
    const std::int64_t csv_id = answer["noteIds"][1];
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", csv_id), "清单");
    EXPECT_NE(
        value<std::string>("SELECT content FROM notes WHERE id = ?1", csv_id).find("| 笔 | 2 |"),
        std::string::npos);
}

TEST_F(WorkbookCommands, ImportRefusesBadArgumentsBeforeCreatingAnything) {
    EXPECT_EQ(error("import_excel_files",
                    {{"paths", {(files_.path() / "周 计划.xlsx").string()}}, {"folderId", 999}}),
              "文件夹 999 不存在");
    // The same path 201 times is still too many: the limit counts entries, not distinct files.
    EXPECT_EQ(error("import_excel_files",
                    {{"paths",
                      std::vector<std::string>(201, (files_.path() / "周 计划.xlsx").string())}}),
              "一次最多导入 200 个表格文件（收到 201 个）");
    // Both refused calls named a readable workbook, so a count of 0 shows that the arguments are
    // checked before the first import.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);

    // Without a folder the note lands at the top level.
    auto answer =
        ok("import_excel_files", {{"paths", {(files_.path() / "周 计划.xlsx").string()}}});
    ASSERT_EQ(answer["noteIds"].size(), 1u);
    // IS NULL gives 1 or 0 in SQLite, which avoids reading a null folder id as an integer.
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id IS NULL FROM notes WHERE id = ?1",
                                  answer["noteIds"][0].get<std::int64_t>()),
              1);
}

}  // namespace
