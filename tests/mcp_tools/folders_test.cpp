// The folder tools.
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// Runs the folder tools against a test database and checks both what they answer and what they
// leave stored. The helpers write folders and notes with plain SQL, so a test can set up states
// the tools themselves refuse, such as folders that are each other's parent. Answers are compared
// as raw text where key order and spacing matter, and as parsed JSON elsewhere. Tests that poison
// the tool lock do so as their last step, because calls that need the lock fail from then on.
class Folders : public ToolTest {
  protected:
    // Returns what exec gives for the INSERT, which callers use as the new folder's id. An empty
    // parent binds NULL, which makes a top-level folder.
    std::int64_t folder(const std::string& name, std::optional<std::int64_t> parent = {},
                        int sort_order = 0) {
        return exec("INSERT INTO folders (name, parent_id, sort_order) VALUES (?1, ?2, ?3)", name,
                    parent, sort_order);
    }
    // An empty folder_id leaves the note outside any folder. `flags` is spliced into the SQL as
    // text, so it has to be a valid SET list such as "is_hidden = 1".
    std::int64_t note_in(std::optional<std::int64_t> folder_id, const std::string& title,
                         const std::string& flags = "") {
        auto id = note(title);
        exec("UPDATE notes SET folder_id = ?1 WHERE id = ?2", folder_id, id);
        if (!flags.empty()) exec("UPDATE notes SET " + flags + " WHERE id = ?1", id);
        return id;
    }
    // Sorted, so comparisons do not depend on the order the tool returns. Duplicates are kept, so
    // a note listed twice still fails a comparison.
    static std::vector<std::string> titles(const json& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h["title"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Uses IS rather than =, so that an empty parent matches the top-level folders; = NULL would
    // match no row. Equal sort_order values are listed by name.
    std::string sort_orders(std::optional<std::int64_t> parent) {
        return value<std::string>(
            "SELECT group_concat(name || '=' || sort_order, ' ') FROM (SELECT name, sort_order "
            "FROM folders WHERE parent_id IS ?1 ORDER BY sort_order, name)",
            parent);
    }
};

TEST_F(Folders, ListFoldersCountsVisibleDirectNotesInSiblingOrder) {
    EXPECT_EQ(ok(tools::list_folders), "[]");
    auto top = folder("b-top", {}, 1);
    auto deep = folder("z-deep", top, 0);
    // Ties with b-top on sort_order 1. It was inserted later yet is expected first, so the name
    // decides the tie and not the id.
    auto tie_upper = folder("B", {}, 1);
    note_in(top, "visible");
    // Five notes sit directly in b-top, but its expected count is 1: each of these four flags
    // takes a note out of the count. The note in z-deep counts for z-deep alone.
    note_in(top, "trashed", "is_deleted = 1");
    note_in(top, "hidden", "is_hidden = 1");
    note_in(top, "sealed", "is_encrypted = 1");
    note_in(top, "scratch", "is_scratch = 1");
    note_in(deep, "deeper");

    auto raw = ok(tools::list_folders, json::parse(R"({"anything": [1, {"x": null}]})"));
    // The list is flat: z-deep, with sort_order 0, comes before its own parent, which has 1.
    EXPECT_EQ(
        raw, "[{\"id\":" + std::to_string(deep) + ",\"name\":\"z-deep\",\"parent_id\":" +
                 std::to_string(top) + ",\"note_count\":1},{\"id\":" + std::to_string(tie_upper) +
                 ",\"name\":\"B\",\"parent_id\":null,"
                 "\"note_count\":0},{\"id\":" +
                 std::to_string(top) + ",\"name\":\"b-top\",\"parent_id\":null,\"note_count\":1}]");
    EXPECT_EQ(ok(tools::list_folders, json("not an object")), raw);
}

TEST_F(Folders, NotesByFolderAndDescendants) {
    auto root = folder("root");
    auto child = folder("child", root);
    auto grandchild = folder("grandchild", child);
    note_in(root, "r1");
    note_in(child, "c1");
    note_in(grandchild, "g1");
    note_in(grandchild, "g-hidden", "is_hidden = 1");
    note_in({}, "loose");
    note_in({}, "loose-trashed", "is_deleted = 1");

    using V = std::vector<std::string>;
    EXPECT_EQ(titles(ok_json(tools::list_notes_by_folder)), V{"loose"});
    // With no folder given there is no subtree to walk, so the flag adds nothing and notes inside
    // folders stay out.
    EXPECT_EQ(titles(ok_json(tools::list_notes_by_folder, {{"include_descendants", true}})),
              V{"loose"});
    // A blank id counts as no id, and an id may also come as a string of digits.
    EXPECT_EQ(titles(ok_json(tools::list_notes_by_folder, {{"folder_id", " "}})), V{"loose"});
    EXPECT_EQ(titles(ok_json(tools::list_notes_by_folder, {{"folder_id", std::to_string(root)}})),
              V{"r1"});
    EXPECT_EQ(titles(ok_json(tools::list_notes_by_folder,
                             {{"folder_id", root}, {"include_descendants", true}})),
              (V{"c1", "g1", "r1"}));
    // An unknown folder gives an empty list, not an error.
    EXPECT_EQ(ok(tools::list_notes_by_folder, {{"folder_id", 999}, {"include_descendants", true}}),
              "[]");
    EXPECT_EQ(fails(tools::list_notes_by_folder, {{"include_descendants", "yes"}}).message,
              "failed to deserialize parameters: invalid type: string \"yes\", expected a boolean");
}

TEST_F(Folders, NotesByFolderLimitsAndOrder) {
    auto f = folder("f");
    // Note i gets an updated_at of i seconds past midnight, so n210 (00:03:30) is the newest and
    // must lead. 210 notes are more than the largest page of 200, which lets the cap show.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 210) "
        "INSERT INTO notes (title, folder_id, updated_at) "
        "SELECT 'n' || i, ?1, printf('2024-01-01 00:%02d:%02d', i / 60, i % 60) FROM k",
        f);
    auto hits = ok_json(tools::list_notes_by_folder, {{"folder_id", f}});
    ASSERT_EQ(hits.size(), 50u);
    EXPECT_EQ(hits[0]["title"], "n210");
    // Out-of-range limits are clamped, 0 up to 1 and 1000 down to 200, while a string or a
    // negative number is refused below.
    EXPECT_EQ(ok_json(tools::list_notes_by_folder, {{"folder_id", f}, {"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok_json(tools::list_notes_by_folder, {{"folder_id", f}, {"limit", 1000}}).size(),
              200u);
    for (json bad : {json("5"), json(-1)})
        EXPECT_EQ(fails(tools::list_notes_by_folder, {{"limit", bad}}).code,
                  vl_core::kInvalidParams);
}

TEST_F(Folders, DescendantWalkEndsOnAParentLoop) {
    auto a = folder("a");
    auto b = folder("b", a);
    // Written by SQL because move_folder refuses to make a loop. The walk has to end and list each
    // note once.
    exec("UPDATE folders SET parent_id = ?1 WHERE id = ?2", b, a);  // a <-> b
    note_in(a, "in a");
    note_in(b, "in b");
    auto hits =
        ok_json(tools::list_notes_by_folder, {{"folder_id", a}, {"include_descendants", true}});
    EXPECT_EQ(titles(hits), (std::vector<std::string>{"in a", "in b"}));
}

TEST_F(Folders, CreateAndRename) {
    auto parent = folder("P");
    // Trimming covers the ideographic space U+3000 as well as ASCII blanks.
    auto raw = ok(tools::create_folder, {{"name", " \u3000Inbox "}, {"parent_id", parent}});
    auto j = json::parse(raw);
    std::int64_t id = j["id"];
    EXPECT_EQ(raw, "{\"id\":" + std::to_string(id) +
                       ",\"name\":\"Inbox\",\"parent_id\":" + std::to_string(parent) + "}");
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", id), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT length(stable_uuid) FROM folders WHERE id = ?1", id), 36);
    // Names need not be unique, even under one parent: the second Inbox is a new folder.
    EXPECT_NE(ok_json(tools::create_folder, {{"name", "Inbox"}, {"parent_id", parent}})["id"], id);
    EXPECT_EQ(ok_json(tools::create_folder, {{"name", "Top"}, {"parent_id", ""}})["parent_id"],
              nullptr);

    // A missing parent is caught by the database's foreign key, hence an internal error rather
    // than invalid parameters.
    auto e = fails(tools::create_folder, {{"name", "x"}, {"parent_id", 999}});
    EXPECT_EQ(e.code, vl_core::kInternalError);
    EXPECT_EQ(e.message, "create_folder: FOREIGN KEY constraint failed");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM folders WHERE name = 'x'"), 0);

    // An old timestamp makes any write to updated_at visible without waiting for the clock. The
    // rename to " Inbox " equals the stored name once trimmed, so it must leave the timestamp
    // alone.
    exec("UPDATE folders SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
    EXPECT_EQ(ok(tools::rename_folder, {{"id", id}, {"name", " Inbox "}}),
              "{\"id\":" + std::to_string(id) + ",\"name\":\"Inbox\"}");
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM folders WHERE id = ?1", id),
              "2000-01-01 00:00:00");
    ok(tools::rename_folder, {{"id", id}, {"name", "Renamed"}});
    EXPECT_NE(value<std::string>("SELECT updated_at FROM folders WHERE id = ?1", id),
              "2000-01-01 00:00:00");
    EXPECT_EQ(fails(tools::rename_folder, {{"id", 999}, {"name", "n"}}).message,
              "文件夹 999 不存在");

    poison_tool_lock();  // blank names are refused before the lock
    EXPECT_EQ(fails(tools::create_folder, {{"name", "\u3000 "}}).message, "name 不能为空");
    EXPECT_EQ(fails(tools::rename_folder, {{"id", id}, {"name", " "}}).message, "name 不能为空");
}

TEST_F(Folders, MoveFolderRefusesLoops) {
    auto a = folder("A");
    auto child = folder("child", a);
    auto grandchild = folder("grandchild", child);
    auto other = folder("other");
    struct Case {
        json args;
        const char* message;
    };
    // The cases also fix the order of the checks: moving 999 into 999 reports the self-move,
    // although that folder does not exist. For a under grandchild, the parents of grandchild lead
    // through child back to a.
    const Case cases[] = {
        {{{"id", 999}, {"parent_id", 999}}, "不能把文件夹移到自身"},
        {{{"id", a}, {"parent_id", 998}}, "目标父文件夹 998 不存在"},
        {{{"id", a}, {"parent_id", grandchild}}, "不能把文件夹移到自己的子孙中"},
        {{{"id", 999}, {"parent_id", a}}, "文件夹 999 不存在"},
        {{{"id", 999}}, "文件夹 999 不存在"},
    };
    for (const auto& c : cases) {
        auto e = fails(tools::move_folder, c.args);
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message, c.message) << c.args.dump();
    }
    EXPECT_EQ(ok(tools::move_folder, {{"id", child}, {"parent_id", a}}),
              "{\"id\":" + std::to_string(child) + ",\"parent_id\":" + std::to_string(a) + "}");
    // 7 differs from the default 0, so a move that reset the position would show.
    exec("UPDATE folders SET sort_order = 7 WHERE id = ?1", grandchild);
    ok(tools::move_folder, {{"id", grandchild}, {"parent_id", other}});
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", grandchild), 7);
    for (json top : {json(nullptr), json("")}) {
        EXPECT_EQ(ok_json(tools::move_folder, {{"id", child}, {"parent_id", top}})["parent_id"],
                  nullptr);
        EXPECT_EQ(value<std::int64_t>("SELECT parent_id IS NULL FROM folders WHERE id = ?1", child),
                  1);
    }

    // Damaged links that loop above the new parent do not hang the walk.
    auto x = folder("x");
    auto y = folder("y", x);
    // x and y are now each other's parent and a is outside the loop, so climbing from y never
    // meets a or a top-level folder.
    exec("UPDATE folders SET parent_id = ?1 WHERE id = ?2", y, x);
    EXPECT_EQ(ok_json(tools::move_folder, {{"id", a}, {"parent_id", y}})["parent_id"], y);
}

TEST_F(Folders, ReorderFolders) {
    auto p = folder("P");
    auto a = folder("A", p, 0);
    auto b = folder("B", p, 1);
    auto c = folder("C", p, 2);
    folder("D", p, 3);
    // The listed ids take positions from 0 and the unlisted siblings follow in their old order, so
    // B and D become 2 and 3. The count covers the ids passed, not the folders renumbered.
    EXPECT_EQ(ok(tools::reorder_folders, {{"ordered_ids", {c, std::to_string(a)}}}),
              "{\"count\":2}");
    EXPECT_EQ(sort_orders(p), "C=0 A=1 B=2 D=3");

    auto top1 = folder("T1", {}, 5);
    auto top2 = folder("T2", {}, 6);
    ok(tools::reorder_folders, {{"ordered_ids", {top2, top1}}});
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM folders WHERE id = ?1", top2), 0);

    struct Case {
        json ids;
        std::string message;
    };
    // In the second case 999 is reported although a is repeated after it: the first problem in
    // list order wins.
    const Case cases[] = {
        {json::array({a, b, a}), "ordered_ids 里 " + std::to_string(a) + " 重复出现"},
        {json::array({a, 999, a}), "文件夹 999 不存在"},
        {json::array({a, top1}),
         "ordered_ids 必须全部属于同一个父文件夹（先用 list_folders 看 parent_id）"},
        {json::array({top1, a}),
         "ordered_ids 必须全部属于同一个父文件夹（先用 list_folders 看 parent_id）"},
    };
    for (const auto& c : cases) {
        auto e = fails(tools::reorder_folders, {{"ordered_ids", c.ids}});
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message, c.message) << c.ids.dump();
    }
    // Refused calls leave the order untouched.
    EXPECT_EQ(sort_orders(p), "C=0 A=1 B=2 D=3");

    // A new folder sorts with 0 among the renumbered siblings.
    ok(tools::create_folder, {{"name", "AA"}, {"parent_id", p}});
    EXPECT_EQ(sort_orders(p), "AA=0 C=0 A=1 B=2 D=3");

    poison_tool_lock();  // size checks come before the lock
    EXPECT_EQ(fails(tools::reorder_folders, {{"ordered_ids", json::array()}}).message,
              "ordered_ids 不能为空");
    std::vector<int> many(501);
    for (int i = 0; i < 501; ++i) many[i] = i + 1;
    EXPECT_EQ(fails(tools::reorder_folders, {{"ordered_ids", many}}).message,
              "单次最多排序 500 个文件夹");
    // 500 ids pass the size check and reach the poisoned lock, so the code is an internal error
    // instead of invalid parameters.
    many.pop_back();
    EXPECT_EQ(fails(tools::reorder_folders, {{"ordered_ids", many}}).code, vl_core::kInternalError);
}

}  // namespace
