#include "database/folders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db_fixture.h"

namespace {

using velmora::ErrorKind;
using velmora::database::DbHandle;
using velmora::database::lock_conn;
namespace folders = velmora::database::folders;

class FoldersDb : public test_support::DbTest {
  protected:
    std::int64_t folder_count() {
        auto g = lock_conn(*db_);
        return (*g)->query_value<std::int64_t>("SELECT COUNT(*) FROM folders").value_or(-1);
    }

    std::int64_t add(const std::string& name, std::optional<std::int64_t> parent) {
        auto f = folders::insert_folder(*db_, name, parent);
        EXPECT_TRUE(f.has_value()) << f.error().display();
        return f ? f->id : -1;
    }

    std::optional<std::int64_t> ensure(const std::string& path) {
        auto r = folders::ensure_folder_path(*db_, path);
        EXPECT_TRUE(r.has_value()) << path << ": " << r.error().display();
        return r.value_or(std::nullopt);
    }

    std::vector<std::int64_t> subtree(std::int64_t root) {
        auto g = lock_conn(*db_);
        auto r = folders::subtree_ids(g->conn(), root);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        return r.value_or(std::vector<std::int64_t>{});
    }
};

TEST_F(FoldersDb, PathsWithoutLevelsGiveNoFolder) {
    for (const char* path : {"", "/", " / ", "//", "  ", " /\t/ "}) {
        EXPECT_EQ(ensure(path), std::nullopt) << '"' << path << '"';
    }
    EXPECT_EQ(folder_count(), 0);
}

TEST_F(FoldersDb, EnsureCreatesMissingLevelsOnceAndReusesThem) {
    auto notes = ensure("Work/Notes");
    ASSERT_TRUE(notes.has_value());
    auto work = folders::find_child_folder(*db_, std::nullopt, "Work").value();
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(folders::find_child_folder(*db_, *work, "Notes").value(), notes);
    EXPECT_EQ(folder_count(), 2);

    EXPECT_EQ(ensure("Work/Notes"), notes);
    EXPECT_EQ(ensure("  Work  /  Notes  /"), notes);
    EXPECT_EQ(ensure("/Work//Notes"), notes);
    EXPECT_EQ(folder_count(), 2);

    // Names are compared byte for byte.
    auto lower = ensure("work/notes");
    EXPECT_NE(lower, notes);
    EXPECT_EQ(folder_count(), 4);
}

TEST_F(FoldersDb, EnsureSplitsAtSlashesAndTrimsEachLevel) {
    auto c = ensure("a / b//c/");
    ASSERT_TRUE(c.has_value());
    auto g = lock_conn(*db_);
    auto chain = (*g)->query_rows<std::string>(
        "WITH RECURSIVE up(id, name, parent_id, depth) AS ("
        "  SELECT id, name, parent_id, 0 FROM folders WHERE id = ?1"
        "  UNION ALL SELECT f.id, f.name, f.parent_id, depth + 1 FROM folders f"
        "  JOIN up ON f.id = up.parent_id) SELECT name FROM up ORDER BY depth DESC",
        *c);
    ASSERT_TRUE(chain.has_value());
    std::vector<std::string> names;
    for (auto& [n] : *chain) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FoldersDb, FindLooksOnlyUnderTheGivenParent) {
    auto top = add("Same", std::nullopt);
    auto parent = add("Parent", std::nullopt);
    auto nested = add("Same", parent);
    EXPECT_EQ(folders::find_child_folder(*db_, std::nullopt, "Same").value(), top);
    EXPECT_EQ(folders::find_child_folder(*db_, parent, "Same").value(), nested);
    EXPECT_EQ(folders::find_child_folder(*db_, parent, "Other").value(), std::nullopt);
    EXPECT_EQ(folders::find_child_folder(*db_, nested, "Same").value(), std::nullopt);
}

TEST_F(FoldersDb, InsertReturnsTheNewRecord) {
    auto parent = add("P", std::nullopt);
    auto f = folders::insert_folder(*db_, "Child", parent);
    ASSERT_TRUE(f.has_value());
    EXPECT_GT(f->id, parent);
    EXPECT_EQ(f->name, "Child");
    EXPECT_EQ(f->parent_id, parent);
    EXPECT_EQ(f->sort_order, 0);
    EXPECT_TRUE(f->children.empty());
    EXPECT_EQ(f->note_count, 0);
    EXPECT_EQ(f->color, std::nullopt);

    auto j = folders::to_json(folders::Folder{.id = parent,
                                              .name = "P",
                                              .parent_id = std::nullopt,
                                              .sort_order = 0,
                                              .children = {*f},
                                              .note_count = 2,
                                              .color = "#fff"});
    EXPECT_EQ(j.dump(), R"({"id":1,"name":"P","parent_id":null,"sort_order":0,"children":[)"
                        R"({"id":2,"name":"Child","parent_id":1,"sort_order":0,"children":[],)"
                        R"("note_count":0,"color":null}],"note_count":2,"color":"#fff"})");
}

TEST_F(FoldersDb, InsertUnderAMissingParentIsADatabaseError) {
    auto r = folders::insert_folder(*db_, "Orphan", 999);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    EXPECT_EQ(folder_count(), 0);
}

TEST_F(FoldersDb, PoisonedLockStopsTheWalk) {
    poison();
    for (auto r : {folders::ensure_folder_path(*db_, "A/B"),
                   folders::find_child_folder(*db_, std::nullopt, "A")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Custom);
        EXPECT_EQ(r.error().display(), "poisoned lock: another task failed inside");
    }
    auto ins = folders::insert_folder(*db_, "A", std::nullopt);
    ASSERT_FALSE(ins.has_value());
    EXPECT_EQ(ins.error().display(), "poisoned lock: another task failed inside");
}

TEST_F(FoldersDb, SubtreeListsTheRootThenLevelByLevel) {
    auto leaf = add("Leaf", std::nullopt);
    EXPECT_EQ(subtree(leaf), std::vector<std::int64_t>{leaf});

    auto root = add("Root", std::nullopt);
    auto child = add("Child", root);
    auto grandchild = add("Grandchild", child);
    EXPECT_EQ(subtree(root), (std::vector<std::int64_t>{root, child, grandchild}));

    // A second branch: both children come before any grandchild.
    auto sibling = add("Sibling", root);
    auto nephew = add("Nephew", sibling);
    auto ids = subtree(root);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[0], root);
    std::vector<std::int64_t> level1(ids.begin() + 1, ids.begin() + 3);
    std::vector<std::int64_t> level2(ids.begin() + 3, ids.end());
    std::sort(level1.begin(), level1.end());
    std::sort(level2.begin(), level2.end());
    EXPECT_EQ(level1, (std::vector<std::int64_t>{child, sibling}));
    EXPECT_EQ(level2, (std::vector<std::int64_t>{grandchild, nephew}));
}

TEST_F(FoldersDb, SubtreeIsCutOffAfterTheLevelThatPassesTheLimit) {
    std::int64_t root = add("Root", std::nullopt);
    {
        // 3000 children, each with one grandchild (6001 ids after level two),
        // and one great-grandchild that must not be reached.
        auto g = lock_conn(*db_);
        auto& conn = g->conn();
        ASSERT_TRUE(conn.exec_batch("BEGIN").has_value());
        for (int i = 0; i < 3000; ++i) {
            ASSERT_TRUE(conn.execute("INSERT INTO folders (name, parent_id) VALUES ('c', ?1)", root)
                            .has_value());
            auto child = conn.last_insert_rowid();
            ASSERT_TRUE(
                conn.execute("INSERT INTO folders (name, parent_id) VALUES ('g', ?1)", child)
                    .has_value());
            if (i == 0) {
                auto grandchild = conn.last_insert_rowid();
                ASSERT_TRUE(conn.execute("INSERT INTO folders (name, parent_id) VALUES ('gg', ?1)",
                                         grandchild)
                                .has_value());
            }
        }
        ASSERT_TRUE(conn.exec_batch("COMMIT").has_value());
    }
    test_support::LogCapture logs;
    auto ids = subtree(root);
    EXPECT_EQ(ids.size(), 6001u);
    EXPECT_EQ(ids.front(), root);
    auto line = "[folders] 子树 ID 超过 5000，root=" + std::to_string(root) + "，截断防止失控";
    EXPECT_EQ(logs.count(line), 1u);
    for (const auto& l : logs.lines()) {
        if (l.message == line) {
            EXPECT_EQ(l.level, vl_core::log::Level::Warn);
            EXPECT_EQ(l.target, "velmora_lib::database::folders");
        }
    }
}

TEST_F(FoldersDb, SubtreeOfAParentCycleEndsAtTheLimit) {
    auto a = add("A", std::nullopt);
    auto b = add("B", a);
    {
        auto g = lock_conn(*db_);
        ASSERT_TRUE((*g)->execute("UPDATE folders SET parent_id = ?1 WHERE id = ?2", b, a));
    }
    test_support::LogCapture logs;
    auto ids = subtree(a);
    EXPECT_EQ(ids.size(), 5001u);
    EXPECT_EQ(logs.count("[folders] 子树 ID 超过 5000"), 1u);
}

}  // namespace
