// The folder reads through the dispatcher: the tree with its counts and
// sibling order, the empty-folder list with its paths, and what both do with
// orphaned folders and parent loops.
#include <gtest/gtest.h>

#include <map>

#include "folders_fixture.h"

namespace {

using folders_test::FoldersTest;
using folders_test::ids_of;
using folders_test::json;
using folders_test::keys_of;
using folders_test::NoteFlags;

class FolderTree : public FoldersTest {};

TEST_F(FolderTree, NoFoldersGiveEmptyLists) {
    // With no rows the answer is an empty array and not null, so callers can loop over it at once.
    EXPECT_EQ(ok("list_folders"), json::array());
    EXPECT_EQ(ok("list_empty_folders"), json::array());
}

TEST_F(FolderTree, TreeNestsChildrenInSiblingOrderWithTheirFields) {
    // Created first but given position 1, so it must come last; the order of creation would put it
    // first. The two children below are made in reverse for the same reason.
    auto work = folder("Work", std::nullopt, 1);
    auto b = folder("B", std::nullopt, 0);
    auto a = folder("a", std::nullopt, 0);  // equal order: binary name order puts B first
    auto child2 = folder("二", work, 1);
    auto child1 = folder("一", work, 0);
    exec("UPDATE folders SET color = '#abc' WHERE id = ?1", work);

    auto tree = ok("list_folders");
    // Stops the test if the order is wrong, since the lines below index into the tree by position.
    ASSERT_EQ(ids_of(tree), (std::vector<std::int64_t>{b, a, work}));
    const auto& w = tree[2];
    EXPECT_EQ(keys_of(w), (std::vector<std::string>{"id", "name", "parent_id", "sort_order",
                                                    "children", "note_count", "color"}));
    EXPECT_EQ(w["name"], "Work");
    EXPECT_TRUE(w["parent_id"].is_null());
    EXPECT_EQ(w["sort_order"], 1);
    EXPECT_EQ(w["color"], "#abc");
    ASSERT_EQ(ids_of(w["children"]), (std::vector<std::int64_t>{child1, child2}));
    // A nested folder still carries its parent_id, and a leaf has an empty array for its children
    // and not a missing key.
    EXPECT_EQ(w["children"][0]["parent_id"], work);
    EXPECT_EQ(w["children"][0]["children"], json::array());
    EXPECT_TRUE(tree[0]["color"].is_null());
}

TEST_F(FolderTree, CountsAndEmptinessFollowDifferentNoteRules) {
    // Each folder holds one kind of note. The tree counts visible ordinary
    // notes filed directly; emptiness counts every live note.
    struct Case {
        const char* name;
        NoteFlags flags;
        // What note_count must be in the tree, which is not the reverse of the next field: a
        // hidden note gives a count of 0 in a folder that is not empty.
        int tree_count;
        bool empty;
    };
    // The trashed note is the one kind that leaves its folder empty. Hidden, daily and scratch
    // notes are not counted in the tree but still keep the folder from being listed as empty.
    const std::vector<Case> cases = {
        {"plain", {}, 1, false},
        {"encrypted", {.encrypted = true}, 1, false},
        {"trashed", {.deleted = true}, 0, true},
        {"hidden", {.hidden = true}, 0, false},
        {"daily", {.daily = true}, 0, false},
        {"scratch", {.scratch = true}, 0, false},
    };
    // The pointers refer into the constant vector above, which is not resized, so they stay valid
    // while the map is used.
    std::map<std::int64_t, const Case*> by_id;
    for (const auto& c : cases) {
        auto id = folder(c.name);
        note(std::string("note in ") + c.name, id, c.flags);
        by_id[id] = &c;
    }
    for (const auto& node : ok("list_folders")) {
        const Case& c = *by_id.at(node["id"].get<std::int64_t>());
        EXPECT_EQ(node["note_count"], c.tree_count) << c.name;
    }
    std::vector<std::string> empty_paths;
    for (const auto& info : ok("list_empty_folders")) {
        EXPECT_EQ(keys_of(info), (std::vector<std::string>{"id", "path"}));
        empty_paths.push_back(info["path"]);
    }
    EXPECT_EQ(empty_paths, std::vector<std::string>{"trashed"});
}

TEST_F(FolderTree, EmptyFoldersListEveryEmptyLevelWithItsPathSorted) {
    auto a = folder("工作");
    auto b = folder("项目A", a);
    auto c = folder("归档", b);
    // Busy holds no note directly; the one in its child is enough to keep both out of the list.
    auto busy = folder("Busy");
    auto busy_child = folder("child", busy);
    note("n", busy_child);  // a note deep down keeps every ancestor non-empty
    auto z = folder("Zeta");

    auto empties = ok("list_empty_folders");
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& e : empties) got.emplace_back(e["id"], e["path"]);
    // Each level is listed by itself with its full path, and a parent comes before its children.
    // Zeta was created last but comes first, as its Latin letters sort before the Chinese ones.
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                       {z, "Zeta"}, {a, "工作"}, {b, "工作/项目A"}, {c, "工作/项目A/归档"}}));
}

TEST_F(FolderTree, OrphansAndParentLoopsLeaveTheTreeButNotTheEmptyList) {
    auto top = folder("Top");
    auto gone = folder("Gone");
    auto orphan = folder("Orphan", gone);
    auto x = folder("X");
    auto y = folder("Y", x);
    // Turn gone into a dangling id and x/y into a loop, as damaged or
    // foreign data could.
    exec("PRAGMA foreign_keys = OFF");
    exec("DELETE FROM folders WHERE id = ?1", gone);
    exec("UPDATE folders SET parent_id = ?1 WHERE id = ?2", y, x);
    exec("PRAGMA foreign_keys = ON");

    // The tree is built from the top level down. The orphan's parent does not exist, and X and Y
    // have only each other, so none of the three is reached.
    EXPECT_EQ(ids_of(ok("list_folders")), std::vector<std::int64_t>{top});

    test_support::LogCapture log;
    std::map<std::int64_t, std::string> paths;
    for (const auto& e : ok("list_empty_folders")) paths[e["id"]] = e["path"];
    // The path ends where no parent row is found, so the orphan is listed under its own name
    // alone.
    EXPECT_EQ(paths.at(orphan), "Orphan");
    EXPECT_EQ(paths.at(top), "Top");
    // One warning for the path of X and one for that of Y; the orphan's broken chain is not taken
    // for a loop.
    EXPECT_EQ(log.count("的父链疑似成环，深度计算截断"), 2u);
    // Four folders: a loop's path stops after folders + 2 names.
    EXPECT_EQ(paths.at(x), "Y/X/Y/X/Y/X");
    EXPECT_EQ(paths.at(y), "X/Y/X/Y/X/Y");
}

TEST_F(FolderTree, ReorderNumbersTheListedFoldersFromZero) {
    auto a = folder("a", std::nullopt, 5);
    auto b = folder("b", std::nullopt, 6);
    auto c = folder("c", std::nullopt, 9);
    // An empty list is accepted and changes nothing, as the position 5 below shows.
    EXPECT_TRUE(ok("reorder_folders", {{"orderedIds", json::array()}}).is_null());
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", a), 5);

    // Positions follow the place in the list: c gets 0 and a gets 1. b is not listed and keeps its
    // 6, so a partial list does not renumber the others.
    ok("reorder_folders", {{"orderedIds", {c, a}}});
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", c), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", a), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", b), 6);
}

TEST_F(FolderTree, PoisonedLockIsAnsweredWithItsText) {
    folder("a");
    // Puts the database lock into the state left by a task that failed while holding it. Both
    // reads must then answer with the error text and not with an empty list, which would look like
    // having no folders.
    poison_db();
    for (const char* command : {"list_folders", "list_empty_folders"}) {
        EXPECT_EQ(error(command), "poisoned lock: another task failed inside") << command;
    }
}

}  // namespace
