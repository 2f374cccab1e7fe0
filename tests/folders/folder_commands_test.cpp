// The folder writes through the dispatcher: names and colours, moves that
// must not make a loop, sorting children, subtree counts, the two deletes,
// clearing out empty folders and turning a path into folders.
#include <gtest/gtest.h>

#include "folders_fixture.h"

namespace {

using folders_test::FoldersTest;
using folders_test::ids_of;
using folders_test::json;
using folders_test::keys_of;
using folders_test::NoteFlags;

// The helpers read and write the table by SQL, so the tests check what was stored without leaning
// on the commands under test.
class FolderCommands : public FoldersTest {
  protected:
    // No value stands for a folder at the top level.
    std::optional<std::int64_t> parent_of(std::int64_t id) {
        return value<std::optional<std::int64_t>>("SELECT parent_id FROM folders WHERE id = ?1",
                                                  id);
    }
    std::int64_t folder_count() { return value<std::int64_t>("SELECT COUNT(*) FROM folders"); }
    // Builds a parent loop a -> b -> a that the commands never make.
    void loop(std::int64_t a, std::int64_t b) {
        // After this b is the parent of a, and the next line makes a the parent of b. Neither has
        // a way up to the top level any more.
        exec("UPDATE folders SET parent_id = ?1 WHERE id = ?2", b, a);
        exec("UPDATE folders SET parent_id = ?1 WHERE id = ?2", a, b);
    }
};

TEST_F(FolderCommands, CreateAndRenameTrimNamesAndRefuseEmptyOnes) {
    auto parent = folder("Parent");
    // U+3000 is the ideographic space, so the trimming must know Unicode white space and not just
    // ASCII.
    auto created = ok("create_folder", {{"name", "  周报\u3000"}, {"parentId", parent}});
    EXPECT_EQ(keys_of(created), (std::vector<std::string>{"id", "name", "parent_id", "sort_order",
                                                          "children", "note_count", "color"}));
    EXPECT_EQ(created["name"], "周报");
    EXPECT_EQ(created["parent_id"], parent);
    EXPECT_EQ(created["sort_order"], 0);
    EXPECT_EQ(created["children"], json::array());
    EXPECT_EQ(created["note_count"], 0);
    EXPECT_TRUE(created["color"].is_null());
    auto id = created["id"].get<std::int64_t>();
    EXPECT_EQ(value<std::string>("SELECT name FROM folders WHERE id = ?1", id), "周报");
    // Same name under the same parent is allowed.
    EXPECT_TRUE(ok("create_folder", {{"name", "周报"}, {"parentId", parent}}).is_object());
    EXPECT_TRUE(ok("create_folder", {{"name", "top"}})["parent_id"].is_null());

    // These names are empty once trimmed. Both commands must refuse them before they write, which
    // the folder count and the later rename bear out.
    for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
        EXPECT_EQ(error("create_folder", {{"name", blank}}), "参数无效: 文件夹名称不能为空");
        EXPECT_EQ(error("rename_folder", {{"id", id}, {"name", blank}}),
                  "参数无效: 文件夹名称不能为空");
    }
    // Parent, the two folders named 周报 and top; none of the refused names left a row.
    EXPECT_EQ(folder_count(), 4);

    EXPECT_TRUE(ok("rename_folder", {{"id", id}, {"name", " 月报 "}}).is_null());
    EXPECT_EQ(value<std::string>("SELECT name FROM folders WHERE id = ?1", id), "月报");
    EXPECT_EQ(error("rename_folder", {{"id", 999}, {"name", "x"}}), "未找到: 文件夹 999 不存在");
    // The parent is not looked up; the foreign key refuses it.
    EXPECT_EQ(error("create_folder", {{"name", "x"}, {"parentId", 999}}).rfind("数据库错误: ", 0),
              0u);
}

TEST_F(FolderCommands, ArgumentsAreCheckedBeforeAnyWork) {
    // The message names both the argument and the command, so a caller can see which key is
    // absent.
    EXPECT_EQ(error("create_folder", json::object()),
              "invalid args `name` for command `create_folder`: command create_folder missing "
              "required key name");
    // A string of digits is not converted to a number; the wrong type is refused as an argument
    // error.
    EXPECT_EQ(
        error("move_folder", {{"id", "1"}}).rfind("invalid args `id` for command `move_folder`", 0),
        0u);
    EXPECT_EQ(folder_count(), 0);
}

TEST_F(FolderCommands, ColoursMustBeHashWithThreeOrSixHexDigits) {
    auto id = folder("f");
    struct Case {
        json color;
        // The expected column value. In the accepted cases below, none means that the colour was
        // cleared to NULL.
        std::optional<std::string> stored;  // none: refused
    };
    // Values are trimmed but keep their letter case. An empty or blank string clears the colour
    // just as null does.
    const std::vector<Case> accepted = {
        {"#ABC", "#ABC"},   {"#a1b2c3", "#a1b2c3"}, {"  #FFF  ", "#FFF"},
        {"", std::nullopt}, {"   ", std::nullopt},  {nullptr, std::nullopt},
    };
    for (const auto& c : accepted) {
        // Puts a known value back before each case. Otherwise a clearing case could pass on the
        // NULL left by the one before it, without having done anything.
        exec("UPDATE folders SET color = 'old' WHERE id = ?1", id);
        EXPECT_TRUE(ok("set_folder_color", {{"id", id}, {"color", c.color}}).is_null()) << c.color;
        EXPECT_EQ(value<std::optional<std::string>>("SELECT color FROM folders WHERE id = ?1", id),
                  c.stored)
            << c.color;
    }
    exec("UPDATE folders SET color = 'old' WHERE id = ?1", id);
    ok("set_folder_color", {{"id", id}});  // absent clears too
    EXPECT_EQ(value<std::optional<std::string>>("SELECT color FROM folders WHERE id = ?1", id),
              std::nullopt);

    // In turn: no hash, four digits, letters beyond F, a colour name, five digits and seven
    // digits.
    for (const char* bad : {"ABC", "#ABCD", "#GGG", "red", "#12345", " #1234567 "}) {
        // The error quotes the value after trimming, so " #1234567 " is expected as "#1234567".
        // The same trim is done here to build the message.
        std::string trimmed = std::string(bad);
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        EXPECT_EQ(error("set_folder_color", {{"id", id}, {"color", bad}}),
                  "参数无效: 无效的颜色值: " + trimmed + " (期望 #RGB 或 #RRGGBB)");
    }
    EXPECT_EQ(error("set_folder_color", {{"id", 999}, {"color", "#fff"}}),
              "未找到: 文件夹 999 不存在");
}

TEST_F(FolderCommands, MoveRefusesTheFolderItselfAndItsDescendants) {
    auto a = folder("A");
    auto child = folder("child", a);
    auto grandchild = folder("grandchild", child);
    auto other = folder("other");
    // An unusual position, to show further down that a move changes the parent and leaves
    // sort_order alone.
    exec("UPDATE folders SET sort_order = 7 WHERE id = ?1", a);

    EXPECT_EQ(error("move_folder", {{"id", a}, {"newParentId", a}}),
              "参数无效: 不能把文件夹移到自身");
    // The walk up from grandchild passes child and then reaches A, the folder being moved.
    // Allowing this would cut the three off from the top level in a loop. Moving a folder into
    // itself has its own message.
    EXPECT_EQ(error("move_folder", {{"id", a}, {"newParentId", grandchild}}),
              "参数无效: 不能把文件夹移到自己的子孙中");
    EXPECT_EQ(parent_of(a), std::nullopt);

    ok("move_folder", {{"id", a}, {"newParentId", other}});
    EXPECT_EQ(parent_of(a), other);
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", a), 7);
    // An explicit null and, below, an absent newParentId both mean the top level.
    ok("move_folder", {{"id", a}, {"newParentId", nullptr}});
    EXPECT_EQ(parent_of(a), std::nullopt);
    ok("move_folder", {{"id", grandchild}});
    EXPECT_EQ(parent_of(grandchild), std::nullopt);

    EXPECT_EQ(error("move_folder", {{"id", 999}}), "未找到: 文件夹 999 不存在");
    // As with creation, an unknown parent is refused by the foreign key and so comes back as a
    // database error, not as "not found".
    EXPECT_EQ(error("move_folder", {{"id", a}, {"newParentId", 999}}).rfind("数据库错误: ", 0), 0u);
}

TEST_F(FolderCommands, MoveEndsOnAStoredParentLoop) {
    auto x = folder("X");
    auto y = folder("Y");
    // The loop does not contain the folder to be moved, so a walk that stops only at that folder
    // or at the top would go on for good.
    loop(x, y);
    auto moved = folder("moved");
    test_support::LogCapture log;
    // The walk up from x comes round to x again without meeting `moved`.
    EXPECT_TRUE(ok("move_folder", {{"id", moved}, {"newParentId", x}}).is_null());
    // The move is carried out although its target lies on a loop; the damage is reported in the
    // log and not to the caller.
    EXPECT_EQ(parent_of(moved), x);
    EXPECT_TRUE(log.contains("父链成环"));
    // A loop through the moved folder is still refused.
    EXPECT_EQ(error("move_folder", {{"id", x}, {"newParentId", y}}),
              "参数无效: 不能把文件夹移到自己的子孙中");
}

TEST_F(FolderCommands, SortChildrenByNewestNoteOrByCreation) {
    auto parent = folder("P");
    auto old_child = folder("b-old", parent);
    auto fresh = folder("c-fresh", parent);
    auto none1 = folder("z-none", parent);
    auto none2 = folder("a-none", parent);
    auto deep = folder("deep", old_child);
    auto n1 = note("old", deep);  // counts for its top child through the subtree
    auto n2 = note("fresh", fresh);
    // Its date below is the newest of all, yet a note in the trash must not count. If it did,
    // z-none would come first.
    auto trashed = note("trashed", none1, {.deleted = true});
    exec("UPDATE notes SET updated_at = '2024-01-01 00:00:00' WHERE id = ?1", n1);
    exec("UPDATE notes SET updated_at = '2025-01-01 00:00:00' WHERE id = ?1", n2);
    exec("UPDATE notes SET updated_at = '2026-01-01 00:00:00' WHERE id = ?1", trashed);

    auto order = ok("sort_child_folders", {{"parentId", parent}, {"mode", "updated"}});
    // fresh has a note from 2025 and b-old one from 2024, found two levels down in deep. The two
    // folders without live notes follow after all dated ones.
    EXPECT_EQ(ids_of(order), (std::vector<std::int64_t>{fresh, old_child, none2, none1}));
    // The returned order is also stored, as positions 0 to 3 among the siblings.
    for (std::int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1",
                                      ids_of(order)[static_cast<std::size_t>(i)]),
                  i);
    }

    // Every folder gets the same time and z-none a later one, so it leads. The rest are tied and
    // come with the highest id first: a-none, c-fresh, b-old. Sorting ties by name would swap the
    // last two.
    exec("UPDATE folders SET created_at = '2020-01-01 00:00:00'");
    exec("UPDATE folders SET created_at = '2021-01-01 00:00:00' WHERE id = ?1", none1);
    EXPECT_EQ(ids_of(ok("sort_child_folders", {{"parentId", parent}, {"mode", "created"}})),
              (std::vector<std::int64_t>{none1, none2, fresh, old_child}));
    auto other_top = folder("other");
    exec("UPDATE folders SET created_at = '2022-01-01 00:00:00' WHERE id = ?1", other_top);
    // Without parentId the folders at the top level are sorted.
    EXPECT_EQ(ids_of(ok("sort_child_folders", {{"mode", "created"}})),
              (std::vector<std::int64_t>{other_top, parent}));

    // The mode is matched exactly, including its case, and the message repeats it as given, even
    // when it is empty.
    for (const char* mode : {"Updated", "CREATED", "name", ""}) {
        EXPECT_EQ(error("sort_child_folders", {{"parentId", parent}, {"mode", mode}}),
                  std::string("参数无效: 未知的排序方式: ") + mode);
    }
}

TEST_F(FolderCommands, SortChildrenEndsWhenTheParentLiesOnALoop) {
    auto x = folder("X");
    auto y = folder("Y");
    loop(x, y);
    // The note is in x, which by the loop also lies below y, so the search for y's newest note
    // really does have to go round.
    note("n", x);
    // The walk down from x's child y comes back to x, and so on, unless
    // each (child, folder) pair is visited once.
    EXPECT_EQ(ids_of(ok("sort_child_folders", {{"parentId", x}, {"mode", "updated"}})),
              std::vector<std::int64_t>{y});
}

TEST_F(FolderCommands, SubtreeStatsCountDescendantsAndLiveNotes) {
    auto root = folder("root");
    auto leaf = folder("leaf");
    auto child = folder("child", root);
    folder("grandchild", child);
    note("a", root);
    note("b", child, {.hidden = true});  // hidden notes count here
    note("c", child, {.daily = true});
    note("d", child, {.deleted = true});
    note("e", leaf);

    auto stats = ok("folder_subtree_stats", {{"id", root}});
    EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"folders", "notes", "dailies"}));
    // The folder itself is left out of the folder count: child and grandchild make 2. Notes are
    // "a" and the hidden "b"; the daily note has its own count, and the one in the trash has none.
    EXPECT_EQ(stats, json({{"folders", 2}, {"notes", 2}, {"dailies", 1}}));
    EXPECT_EQ(ok("folder_subtree_stats", {{"id", leaf}}),
              json({{"folders", 0}, {"notes", 1}, {"dailies", 0}}));
    // An unknown id gives zeros here and no error, unlike delete_folder.
    EXPECT_EQ(ok("folder_subtree_stats", {{"id", 999}}),
              json({{"folders", 0}, {"notes", 0}, {"dailies", 0}}));
}

TEST_F(FolderCommands, DeleteRefusesFoldersWithChildrenOrLiveOrdinaryNotes) {
    auto full = folder("full");
    folder("c1", full);
    folder("c2", full);
    // One hidden, one encrypted and one plain note. All three block the deletion, and the message
    // says so, because the user may not see the hidden ones in the folder.
    for (int i = 0; i < 3; ++i) note("n", full, {.hidden = i == 0, .encrypted = i == 1});
    EXPECT_EQ(error("delete_folder", {{"id", full}}),
              "参数无效: 该文件夹下还有 2 个子文件夹 和 3 篇笔记（含隐藏 / 加密 / "
              "已打开但未保存的），请先清空后再删除");
    auto one_hidden = folder("hidden");
    note("h", one_hidden, {.hidden = true});
    // A part of the message whose count is zero is dropped together with the joining word, here
    // the subfolders and in the next case the notes.
    EXPECT_EQ(
        error("delete_folder", {{"id", one_hidden}}),
        "参数无效: 该文件夹下还有 1 篇笔记（含隐藏 / 加密 / 已打开但未保存的），请先清空后再删除");
    auto parent_only = folder("parent");
    folder("kid", parent_only);
    EXPECT_EQ(error("delete_folder", {{"id", parent_only}}),
              "参数无效: 该文件夹下还有 1 个子文件夹，请先清空后再删除");

    auto dailies = folder("dailies");
    auto daily = note("day", dailies, {.daily = true});
    auto trashed = note("old", dailies, {.deleted = true});
    // Daily notes and notes in the trash do not block the deletion. Their rows must outlive the
    // folder, so each loses its folder_id, and the daily note stays live.
    EXPECT_TRUE(ok("delete_folder", {{"id", dailies}}).is_null());
    EXPECT_EQ(
        value<std::optional<std::int64_t>>("SELECT folder_id FROM notes WHERE id = ?1", daily),
        std::nullopt);
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", daily), 0);
    EXPECT_EQ(
        value<std::optional<std::int64_t>>("SELECT folder_id FROM notes WHERE id = ?1", trashed),
        std::nullopt);
    EXPECT_EQ(error("delete_folder", {{"id", 999}}), "未找到: 文件夹 999 不存在");
}

TEST_F(FolderCommands, CascadeTrashesOrdinaryNotesAndDetachesDailies) {
    auto root = folder("root");
    auto sub = folder("sub", root);
    auto subsub = folder("subsub", sub);
    auto outside = folder("outside");
    std::vector<std::int64_t> ordinary;
    // Two notes in root, one in sub and two in subsub, so every level of the tree has something to
    // put in the trash.
    for (auto f : {root, root, sub, subsub, subsub}) ordinary.push_back(note("n", f));
    auto hidden = note("hidden", sub, {.hidden = true});
    auto d1 = note("d1", root, {.daily = true});
    auto d2 = note("d2", subsub, {.daily = true});
    auto kept = note("kept", outside);

    auto result = ok("delete_folder_cascade", {{"id", root}});
    EXPECT_EQ(keys_of(result),
              (std::vector<std::string>{"notes_trashed", "folders_deleted", "dailies_detached"}));
    // The five ordinary notes and the hidden one make 6. The folders are root, sub and subsub; the
    // daily notes d1 and d2 are detached and not trashed.
    EXPECT_EQ(result,
              json({{"notes_trashed", 6}, {"folders_deleted", 3}, {"dailies_detached", 2}}));
    for (auto id : ordinary) {
        EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", id), 1);
        // The notes leave their folder as they go to the trash, since no folder is left for them
        // to point to.
        EXPECT_EQ(
            value<std::optional<std::int64_t>>("SELECT folder_id FROM notes WHERE id = ?1", id),
            std::nullopt);
        EXPECT_FALSE(
            value<std::optional<std::string>>("SELECT deleted_at FROM notes WHERE id = ?1", id)
                ->empty());
    }
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", hidden), 1);
    for (auto id : {d1, d2}) {
        EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", id), 0);
        EXPECT_EQ(
            value<std::optional<std::int64_t>>("SELECT folder_id FROM notes WHERE id = ?1", id),
            std::nullopt);
    }
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", kept), 0);
    // Only "outside" remains, and the note in it is untouched.
    EXPECT_EQ(folder_count(), 1);
    // An unknown id means an empty subtree and zero counts here, where delete_folder answers with
    // an error.
    EXPECT_EQ(ok("delete_folder_cascade", {{"id", 999}}),
              json({{"notes_trashed", 0}, {"folders_deleted", 0}, {"dailies_detached", 0}}));
}

TEST_F(FolderCommands, CascadeReachesTheWholeOfATreeBeyondFiveThousandFolders) {
    // A chain 5101 folders deep with a note at the bottom: a cut-off id
    // list would leave the bottom alive and lifted to the top level.
    auto root = folder("root");
    // Adds ids root + 1 to root + 5100, each with the id before it as its parent. The ids are set
    // by hand so that the chain needs one statement; root is the newest folder, so they are still
    // free.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
        "INSERT INTO folders (id, name, parent_id) SELECT ?1 + i, 'f' || i, ?1 + i - 1 FROM n",
        root);
    auto bottom = note("bottom", root + 5100);
    auto bottom_daily = note("bottom daily", root + 5100, {.daily = true});
    // The statistics leave root out and give 5100. The cascade below deletes root too and so
    // reports 5101.
    EXPECT_EQ(ok("folder_subtree_stats", {{"id", root}}),
              json({{"folders", 5100}, {"notes", 1}, {"dailies", 1}}));

    EXPECT_EQ(ok("delete_folder_cascade", {{"id", root}}),
              json({{"notes_trashed", 1}, {"folders_deleted", 5101}, {"dailies_detached", 1}}));
    EXPECT_EQ(folder_count(), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", bottom), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", bottom_daily), 0);
}

TEST_F(FolderCommands, CascadeOnALoopDeletesEachFolderOnce) {
    auto x = folder("X");
    auto y = folder("Y", x);
    note("n", y);
    // y is already under x; this puts x under y as well. The walk down from x comes back to x, and
    // neither the folders nor the note may be counted a second time.
    loop(x, y);
    EXPECT_EQ(ok("delete_folder_cascade", {{"id", x}}),
              json({{"notes_trashed", 1}, {"folders_deleted", 2}, {"dailies_detached", 0}}));
}

TEST_F(FolderCommands, CleanupDeletesOnlyTheGivenFoldersThatAreEmptyNow) {
    auto hidden_only = folder("hidden only");
    note("h", hidden_only, {.hidden = true});
    auto trashed_only = folder("trashed only");
    note("t", trashed_only, {.deleted = true});
    auto parent = folder("parent");
    auto child = folder("child", parent);
    auto lone_parent = folder("lone parent");
    auto lone_child = folder("lone child", lone_parent);

    // A hidden note keeps its folder from being empty, even when that folder is the one asked for.
    EXPECT_EQ(ok("cleanup_empty_folders", {{"ids", {hidden_only}}}), json({{"deleted", 0}}));
    // An empty list means no folders, not all of them, although several folders are empty at this
    // point.
    EXPECT_EQ(ok("cleanup_empty_folders", {{"ids", json::array()}}), json({{"deleted", 0}}));
    // Deleted are trashed_only, parent, child and lone_parent. A folder whose subfolders hold no
    // live notes counts as empty itself, so parent and lone_parent qualify. hidden_only is kept,
    // and the unknown 999 is passed over without an error.
    EXPECT_EQ(ok("cleanup_empty_folders",
                 {{"ids", {hidden_only, trashed_only, parent, child, lone_parent, 999}}}),
              json({{"deleted", 4}}));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders WHERE id = ?1", hidden_only), 1);
    // The child that was not listed stays and moves to the top level.
    EXPECT_EQ(parent_of(lone_child), std::nullopt);
    // What is left is hidden_only and lone_child.
    EXPECT_EQ(folder_count(), 2);
}

TEST_F(FolderCommands, EnsurePathReusesOrCreatesEachLevel) {
    auto work = folder("工作");
    // Blank parts are dropped, so the leading slash, the double slash and the final "/ " leave
    // just two names. 工作 is found and reused, and 项目A is created under it.
    auto id = ok("ensure_folder_path", {{"path", "/工作//项目A/ "}});
    ASSERT_TRUE(id.is_number_integer());
    EXPECT_EQ(parent_of(id.get<std::int64_t>()), work);
    EXPECT_EQ(value<std::string>("SELECT name FROM folders WHERE id = ?1", id.get<std::int64_t>()),
              "项目A");
    // The same path written plainly must lead to the same folder and not make a second one.
    EXPECT_EQ(ok("ensure_folder_path", {{"path", "工作/项目A"}}), id);
    // A path without any names has no folder to return, so the answer is null and nothing is
    // created.
    EXPECT_TRUE(ok("ensure_folder_path", {{"path", "///"}}).is_null());
    EXPECT_TRUE(ok("ensure_folder_path", {{"path", ""}}).is_null());
    EXPECT_EQ(folder_count(), 2);
}

}  // namespace
