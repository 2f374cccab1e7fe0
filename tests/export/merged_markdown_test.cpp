// The merged folder export in Markdown: which notes, in which order, the
// table of contents, the heading levels and the fence-aware heading shift.
#include <gtest/gtest.h>

#include <string>

#include "services/export_merge.h"
#include "state_fixture.h"

namespace {

using test_support::read_file;
using velmora::services::export_merge::shift_headings;

// Puts folders and notes into the database directly with SQL, so each test sets exact ids, parents
// and flags without going through other commands. The merged file is then compared as text.
class MergedExport : public test_support::StateCommandTest {
  protected:
    void folder(std::int64_t id, const std::string& name, std::optional<std::int64_t> parent) {
        exec("INSERT INTO folders (id, name, parent_id) VALUES (?1, ?2, ?3)", id, name, parent);
    }
    void note(const std::string& title, const std::string& content,
              std::optional<std::int64_t> folder_id, bool deleted = false) {
        exec("INSERT INTO notes (title, content, folder_id, is_deleted) VALUES (?1, ?2, ?3, ?4)",
             title, content, folder_id, deleted ? 1 : 0);
    }
    // Leaves folder_id unset and the content empty, so these notes are grouped by their daily flag
    // alone.
    void daily(const std::string& title, std::optional<std::string> date) {
        exec("INSERT INTO notes (title, content, is_daily, daily_date) VALUES (?1, '', 1, ?2)",
             title, date);
    }
    // The default root title has spaces around it on purpose; the expected heading "# 导出" shows
    // that they are trimmed. Keys in extra override these defaults.
    nlohmann::json args(nlohmann::json extra) {
        nlohmann::json a = {{"rootTitle", " 导出 "},
                            {"targetPath", (dir_.path() / "merged.md").string()},
                            {"format", "markdown"}};
        a.update(extra);
        return a;
    }
    std::string merged() { return read_file(dir_.path() / "merged.md"); }
};

TEST_F(MergedExport, FolderTreeGivesContentsAndShiftedHeadings) {
    folder(1, "项目", std::nullopt);
    folder(2, "子", 1);
    folder(3, "其他", std::nullopt);
    // Has a leading blank line, Windows line ends and a heading. The output drops the first, turns
    // the second into plain line breaks and shifts the third.
    note("直接", "\n正文\r\n# 一级\r\n", 1);
    // A blank title is replaced by a placeholder, and content that is only front matter leaves an
    // empty section.
    note("  ", "---\ntitle: x\n---\n", 2);
    // This note and the next must not appear: one is in a folder beside the exported one, the
    // other is deleted.
    note("别处", "x", 3);
    note("已删", "x", 1, true);

    auto result = ok("export_folder_merged", args({{"folderId", 1}, {"recursive", true}}));
    EXPECT_EQ(result.dump(), nlohmann::ordered_json({{"filePath", dir_.file("merged.md")},
                                                     {"notesMerged", 2},
                                                     {"imagesInlined", 0},
                                                     {"imagesMissing", 0}})
                                 .dump());
    // The exported folder gets no heading of its own, so its direct notes start at level 2 and
    // those of the subfolder at 3. A heading inside a note moves down by the note's level: 1 + 2 =
    // 3 for "# 一级".
    EXPECT_EQ(merged(),
              "# 导出\n\n## 目录\n\n- 直接\n- **子**\n  - （无标题）\n\n"
              "## 直接\n\n正文\n### 一级\n\n---\n\n"
              "## 子\n\n### （无标题）\n\n---\n\n");

    // Without recursion only the folder itself counts.
    result = ok("export_folder_merged", args({{"folderId", 1}}));
    EXPECT_EQ(result["notesMerged"], 1);
}

TEST_F(MergedExport, AllNotesSortGroupsByBytesAndCapLevelsAtSix) {
    folder(1, "A", std::nullopt);
    folder(2, "B", 1);
    folder(3, "C", 2);
    folder(4, "D", 3);
    folder(5, "E", 4);
    // Five folders deep, A to E take levels 2 to 6, so the note would be at 7 and its own heading
    // lower still. Both stop at 6, while the contents list keeps indenting, ten spaces for this
    // note.
    note("深", "# 标题", 5);
    note("乙", "", 1);
    note("甲", "", 1);
    note("散", "", std::nullopt);
    // A daily note with a date is listed under that date and its title is ignored. Without one the
    // title is used. The earlier date is inserted last, so the expected order cannot come from
    // insertion.
    daily("忽略的标题", "2024-05-02");
    daily("无日期", std::nullopt);
    daily("早", "2024-05-01");

    ok("export_folder_merged", args({{"rootTitle", ""}}));
    // An empty root title gives the default one. Within a folder its notes come before its
    // subfolders, and a folder without notes of its own still gets a heading if something below it
    // has one.
    EXPECT_EQ(merged(),
              "# Velmora导出\n\n## 目录\n\n"
              "- **A**\n  - 乙\n  - 甲\n  - **B**\n    - **C**\n      - **D**\n        - **E**\n"
              "          - 深\n"
              "- **日记**\n  - 2024-05-01\n  - 2024-05-02\n  - 无日期\n"
              "- **未分类**\n  - 散\n\n"
              "## A\n\n### 乙\n\n---\n\n### 甲\n\n---\n\n"
              "### B\n\n#### C\n\n##### D\n\n###### E\n\n###### 深\n\n###### 标题\n\n---\n\n"
              "## 日记\n\n### 2024-05-01\n\n---\n\n### 2024-05-02\n\n---\n\n### 无日期\n\n---\n\n"
              "## 未分类\n\n### 散\n\n---\n\n");
}

TEST_F(MergedExport, NothingToMergeAndBadArguments) {
    folder(1, "空", std::nullopt);
    note("回收站里", "x", 1, true);
    EXPECT_EQ(error("export_folder_merged", args({{"folderId", 1}})),
              "该范围下没有可导出的笔记（回收站中的笔记不计入）");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "merged.md"));

    // With one live note in the folder, the errors below cannot come from an empty selection.
    note("有", "x", 1);
    // Fonts have no use in Markdown, yet a wrong type is still refused.
    EXPECT_EQ(error("export_folder_merged", args({{"fonts", {{"body", 3}}}})),
              "invalid args `fonts` for command `export_folder_merged`: invalid type: integer `3`, "
              "expected a string");
    EXPECT_EQ(error("export_folder_merged", args({{"format", "pdf"}})),
              "invalid args `format` for command `export_folder_merged`: unknown variant `pdf`, "
              "expected one of `markdown`, `html`, `word`");
    // The first nine bytes are compared: three for "IO " and three for each of the two Chinese
    // characters in UTF-8. The rest depends on the system.
    EXPECT_EQ(
        error("export_folder_merged", args({{"targetPath", "/nonexistent/dir/x.md"}})).substr(0, 9),
        "IO 错误");
}

TEST_F(MergedExport, LocalFilesBecomeDataUrlsOnce) {
    test_support::write_file(dir_.path() / "vl_assets/a.png", "png");
    const auto file = (dir_.path() / "vl_assets/a.png").string();
    note("图", "![](file://" + file + ") ![](vl-asset://vl_assets/a.png) ![](vl_assets/none.png)",
         std::nullopt);
    auto result = ok("export_folder_merged", args(nlohmann::json::object()));
    // Two references to the same file are both replaced, but the file counts once. The picture
    // without a file stays as written and is not reported as missing in this format.
    EXPECT_EQ(result["imagesInlined"], 1);
    EXPECT_EQ(result["imagesMissing"], 0);
    EXPECT_NE(merged().find("![](data:image/png;base64,cG5n) ![](data:image/png;base64,cG5n) "
                            "![](vl_assets/none.png)"),
              std::string::npos)
        << merged();
}

TEST(ShiftHeadings, LevelThreeNote) {
    // Plain cases come first: 1 + 3 gives 4, and 5 + 3 is capped at 6. Text without a space after
    // the hashes, seven hashes or a four-space indent is no heading. The rest are fences, which
    // close only on a run of the same character and length with nothing but spaces after it.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"# a", "#### a\n"},
        {"### a", "###### a\n"},
        {"##### a", "###### a\n"},
        {"#", "####\n"},
        {"#\ta", "####\ta\n"},
        {"#a", "#a\n"},
        {"####### a", "####### a\n"},
        {"    # a", "    # a\n"},
        {"  ## a", "  ##### a\n"},
        {"a\r\nb\r\n", "a\nb\n\n"},
        {"```\n# in\n```\n# out", "```\n# in\n```\n#### out\n"},
        {"```\n````\n# in\n```\n# out", "```\n````\n# in\n```\n#### out\n"},
        // A closing run longer than the opening one does not close.
        {"````\n```\n`````\n# in\n````\n# out", "````\n```\n`````\n# in\n````\n#### out\n"},
        {"~~~\n# in\n~~~ \n# out", "~~~\n# in\n~~~ \n#### out\n"},
        {"~~~\n```\n# in\n~~~\n# out", "~~~\n```\n# in\n~~~\n#### out\n"},
        {"  ```js\n# in\n  ```\n# out", "  ```js\n# in\n  ```\n#### out\n"},
        {"```\n# in\n```x\n# still in", "```\n# in\n```x\n# still in\n"},
    };
    // Each line is written back with a line break, so input without a final one gains it, and
    // input that ends in one gets a second.
    for (const auto& c : cases) EXPECT_EQ(shift_headings(c.in, 3), c.out) << c.in;
}

}  // namespace
