// export_notes on a real data folder: the written tree against an expected
// tree (diff -r), the progress events and the order of export:done and the
// answer.
#include <gtest/gtest.h>

#include "export_fixture.h"
#include "util/local_time.h"

namespace {

using export_test::diff_trees;
using export_test::Event;
using export_test::ExportTest;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the export through run_with_events and checks what must hold for every successful run, so
// the tests below can look at their own case. A run meant to fail has to call run_with_events
// itself.
class TreeExport : public ExportTest {
  protected:
    // The run's answer, checked to have come after its events.
    Json export_tree(Json args, std::vector<Event>* events = nullptr) {
        // The arguments are taken by value, so adding the output folder does not alter the
        // caller's object.
        args["outputDir"] = out_.string();
        auto [sent, answer] = run_with_events("export_notes", args);
        EXPECT_TRUE(answer.ok) << answer.json_text;
        // A failed answer has no result to read; the expectation above has already recorded the
        // failure.
        if (!answer.ok) return {};
        Json result = answer.value();
        EXPECT_FALSE(sent.empty());
        if (!sent.empty()) {
            EXPECT_EQ(sent.back().name, "export:done");
            // The final event must carry the same data as the answer. Converting to the plain JSON
            // type leaves key order out of this comparison; LayoutOfAllNotes checks the order
            // separately.
            EXPECT_EQ(Json(sent.back().payload), result);
        }
        for (const Event& e : sent) EXPECT_FALSE(e.after_answer) << e.name;
        // Moved out last, because the checks above still read the list.
        if (events) *events = std::move(sent);
        return result;
    }

    // Lies beside out_ and not inside it, so the expected files cannot mix with exported ones. The
    // base class member outside_ is already constructed when this initializer runs.
    fs::path expected_ = outside_.path() / "expected";
};

TEST_F(TreeExport, LayoutOfAllNotes) {
    const auto work = folder("工作");
    // The slash in this name must become an underscore and not a second folder level.
    const auto plans = folder("计划/2024", work);
    // Folders named "." and ".." would point at an existing place in the tree instead of a new
    // one. They are expected as "_" and "__", which is stricter than the plain name rule that lets
    // ".." through.
    const auto dot = folder(".", work);
    const auto dots = folder("..");
    const auto gone = folder("临时");
    // Newest first: that is the order of the run and of the suffixes.
    note("周报", "![a](vl_assets/images/a/image.png) ![b](vl_assets/images/b/image.png)", plans,
         "2024-05-09 00:00:00");
    note("周报", "![c](vl_assets/images/c/image.png)", plans, "2024-05-08 00:00:00");
    // The second 周报 has already taken 周报_1 when this note's turn comes, so the note that really
    // has that title ends up as 周报_1_1.
    note("周报_1", "self-named", plans, "2024-05-07 00:00:00");
    note("a:b",
         "[doc](vl_assets/attachments/doc.pdf) [out](" + (outside_.path() / "secret.txt").string() +
             ")",
         work, "2024-05-06 00:00:00");
    note("dot", "in .", dot, "2024-05-05 00:00:00");
    note("dots", "in ..", dots, "2024-05-04 00:00:00");
    note("loose", "no folder", std::nullopt, "2024-05-03 00:00:00");
    note("orphan", "folder row gone", gone, "2024-05-02 00:00:00");
    // Leaves the orphan note without a folder row to be found. It must still be exported, next to
    // the loose note in 未分类.
    exec("DELETE FROM folders WHERE id = ?1", gone);
    daily("2024-05-01", "day one", "2024-05-01 00:00:00");
    daily(std::nullopt, "no date", "2024-04-30 00:00:00");
    // A date is text from the database, so it gets cleaned as well. Here dots and slashes both
    // turn into underscores: the six characters before "escape" become six underscores and the
    // file stays in 日记.
    daily("../../escape", "climbing date", "2024-04-29 00:00:00");
    daily("2024/04/28", "slashed date", "2024-04-28 00:00:00");
    // The newest date of all would put this note first in the run, so selecting it by mistake
    // would shift every position and raise the total to 13.
    const auto trashed = note("trashed", "x", work, "2024-06-01 00:00:00");
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", trashed);

    std::vector<Event> events;
    Json r = export_tree(Json::object(), &events);
    std::vector<std::string> keys;
    for (auto& [key, value] : events.back().payload.items()) keys.push_back(key);
    // The payload is an ordered JSON object, so this fixes the order in which the keys are sent as
    // well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"exported", "errors", "output_dir", "root_dir",
                                              "assets_copied"}));
    EXPECT_EQ(r["exported"], 12);
    EXPECT_EQ(r["errors"], Json::array());
    EXPECT_EQ(r["output_dir"], out_.string());
    // Three images and the PDF. The link to the file outside the data folder is left alone and not
    // counted.
    EXPECT_EQ(r["assets_copied"], 4);
    const fs::path root(r["root_dir"].get<std::string>());
    EXPECT_EQ(root.parent_path(), out_);
    // The rest of the name comes from the clock, so just the prefix can be compared here.
    EXPECT_EQ(root.filename().string().rfind("Velmora导出_", 0), 0u);

    const fs::path e = expected_;
    using test_support::write_file;
    write_file(e / "工作/计划_2024/周报.md",
               "![a](周报.assets/image.png) ![b](周报.assets/image_1.png)");
    write_file(e / "工作/计划_2024/周报.assets/image.png", "png-a");
    write_file(e / "工作/计划_2024/周报.assets/image_1.png", "png-b");
    // In a tree export the assets folder is named after the note's final file name, suffix
    // included. Numbering starts afresh in it, so image c is plain image.png here although the
    // note before used that name too.
    write_file(e / "工作/计划_2024/周报_1.md", "![c](周报_1.assets/image.png)");
    write_file(e / "工作/计划_2024/周报_1.assets/image.png", "png-c");
    write_file(e / "工作/计划_2024/周报_1_1.md", "self-named");
    write_file(e / "工作/a_b.md", "[doc](a_b.assets/doc.pdf) [out](" +
                                      (outside_.path() / "secret.txt").string() + ")");
    write_file(e / "工作/a_b.assets/doc.pdf", "%PDF-1.4");
    write_file(e / "工作/_/dot.md", "in .");
    write_file(e / "__/dots.md", "in ..");
    write_file(e / "未分类/loose.md", "no folder");
    write_file(e / "未分类/orphan.md", "folder row gone");
    write_file(e / "日记/2024-05-01.md", "day one");
    write_file(e / "日记/unknown.md", "no date");
    write_file(e / "日记/______escape.md", "climbing date");
    write_file(e / "日记/2024_04_28.md", "slashed date");
    // A recursive diff also reports entries found on one side alone, so extra files, such as the
    // trashed note or an empty assets folder, fail this as well.
    EXPECT_EQ(diff_trees(e, root), "");

    // Twelve progress events, one per exported note, and the closing export:done.
    ASSERT_EQ(events.size(), 13u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(events[i].name, "export:progress");
        EXPECT_EQ(events[i].payload["current"], i + 1);
        EXPECT_EQ(events[i].payload["total"], 12);
        names.push_back(events[i].payload["file_name"]);
    }
    // Follows the update times from newest to oldest, across folders and daily notes alike. The
    // names are the final ones, with suffixes and cleaning applied.
    EXPECT_EQ(names,
              (std::vector<std::string>{"周报.md", "周报_1.md", "周报_1_1.md", "a_b.md", "dot.md",
                                        "dots.md", "loose.md", "orphan.md", "2024-05-01.md",
                                        "unknown.md", "______escape.md", "2024_04_28.md"}));
}

TEST_F(TreeExport, OneFolderWithAndWithoutItsSubfolders) {
    const auto top = folder("top");
    const auto mid = folder("mid", top);
    const auto low = folder("low", mid);
    note("in mid", "m", mid);
    note("in low", "l", low);
    note("in top", "t", top);
    note("loose", "x");
    const auto day = daily("2024-05-01", "d");
    // Puts the daily note in the lowest folder. The folder decides whether it is selected, yet its
    // file still goes to 日记.
    exec("UPDATE notes SET folder_id = ?1 WHERE id = ?2", low, day);

    Json flat = export_tree({{"folderId", mid}});
    EXPECT_EQ(flat["exported"], 1);
    // The parent top appears in the path although it was not asked for, while the note held by top
    // is left out.
    test_support::write_file(expected_ / "flat/top/mid/in mid.md", "m");
    EXPECT_EQ(diff_trees(expected_ / "flat", flat["root_dir"].get<std::string>()), "");

    Json deep = export_tree({{"folderId", mid}, {"recursive", true}});
    // The notes in mid and low plus the daily note placed in low.
    EXPECT_EQ(deep["exported"], 3);
    test_support::write_file(expected_ / "deep/top/mid/in mid.md", "m");
    test_support::write_file(expected_ / "deep/top/mid/low/in low.md", "l");
    test_support::write_file(expected_ / "deep/日记/2024-05-01.md", "d");
    EXPECT_EQ(diff_trees(expected_ / "deep", deep["root_dir"].get<std::string>()), "");
}

TEST_F(TreeExport, NothingSelectedLeavesAnEmptyRoot) {
    std::vector<Event> events;
    // No folder has this id. That is not an error: the run selects nothing, still creates its root
    // and sends export:done as its one event.
    Json r = export_tree({{"folderId", 12345}}, &events);
    EXPECT_EQ(r["exported"], 0);
    EXPECT_EQ(r["errors"], Json::array());
    ASSERT_EQ(events.size(), 1u);
    const fs::path root(r["root_dir"].get<std::string>());
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(TreeExport, SecondRootInTheSameSecondGetsASuffix) {
    // The run reads the clock itself: a try whose second changed around it
    // proves nothing and is made again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string before = velmora::util::local_time_text("%Y%m%d_%H%M%S");
        const std::string base = "Velmora导出_" + before;
        // Takes the name the run is about to choose, so the run has to fall back to the suffix _1.
        fs::create_directories(out_ / base);
        Json r = export_tree(Json::object());
        const std::string after = velmora::util::local_time_text("%Y%m%d_%H%M%S");
        // If the second changed, the run may have used a name that was still free, and the missing
        // suffix would say nothing about the rule.
        if (before != after) continue;
        EXPECT_EQ(r["root_dir"], (out_ / (base + "_1")).string());
        return;
    }
    FAIL() << "the clock moved on during every try";
}

TEST_F(TreeExport, FailedFolderUsesUpItsPosition) {
    // A folder name longer than the file system allows cannot be created.
    const auto too_long = folder(std::string(300, 'x'));
    note("first", "1", std::nullopt, "2024-05-03 00:00:00");
    note("blocked", "2", too_long, "2024-05-02 00:00:00");
    note("third", "3", std::nullopt, "2024-05-01 00:00:00");
    std::vector<Event> events;
    Json r = export_tree(Json::object(), &events);
    EXPECT_EQ(r["exported"], 2);
    ASSERT_EQ(r["errors"].size(), 1u);
    // An entry starts with the note's title, so the user can tell which note was skipped, and ends
    // with the system's reason. The other two notes are still exported.
    EXPECT_EQ(r["errors"][0], "blocked: 创建目录失败 - File name too long");
    ASSERT_EQ(events.size(), 3u);
    using Ordered = nlohmann::ordered_json;  // the key order is compared too
    EXPECT_EQ(events[0].payload,
              (Ordered{{"current", 1}, {"total", 3}, {"file_name", "first.md"}}));
    // The blocked note sends no progress event but keeps its place, so current goes from 1 to 3
    // while total stays 3. The last note can therefore still reach the total.
    EXPECT_EQ(events[1].payload,
              (Ordered{{"current", 3}, {"total", 3}, {"file_name", "third.md"}}));
    EXPECT_EQ(events[2].name, "export:done");
}

TEST_F(TreeExport, OutputFolderThatCannotBeMade) {
    // With a plain file at out_, the folder sub below it cannot be created.
    test_support::write_file(out_, "a file");
    auto [events, answer] =
        run_with_events("export_notes", {{"outputDir", (out_ / "sub").string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error().rfind("IO 错误: ", 0), 0u) << answer.error();
    // When the root cannot be made, the error answer is the sole signal: not even export:done is
    // sent.
    EXPECT_TRUE(events.empty());
}

}  // namespace
