// Tags through the dispatcher: the list with counts and its order, the tags
// of notes, the database-wide name rule with its path, nesting without loops,
// colours, ordering, deleting, and linking tags to notes one or many at once.
#include <gtest/gtest.h>

#include "folders_fixture.h"

namespace {

using folders_test::FoldersTest;
using folders_test::ids_of;
using folders_test::json;
using folders_test::keys_of;
using folders_test::NoteFlags;

// Tests seed rows with the fixture's direct INSERTs, which skip the commands' own checks, then
// send a command through ok or error and read the effect back with SQL. Refusals are mostly
// compared as whole messages, so a change of wording in the program has to be made here too. Where
// a test asks whether a note was touched, it calls age just before the command and then looks at
// whether the year-2000 time is still there. That makes the order matter: after a command that
// changes the time, age has to run again before the next check for an untouched note.
class Tags : public FoldersTest {
  protected:
    // Read from the table because a tag in a command's answer carries no sort_order key.
    std::int64_t sort_order(std::int64_t tag_id) {
        return value<std::int64_t>("SELECT sort_order FROM tags WHERE id = ?1", tag_id);
    }
    // Optional, so that a NULL parent (a top-level tag) can be told from a parent id.
    std::optional<std::int64_t> parent_of(std::int64_t tag_id) {
        return value<std::optional<std::int64_t>>("SELECT parent_id FROM tags WHERE id = ?1",
                                                  tag_id);
    }
    // Counts the whole link table, so an expected number has to include every link the test seeded
    // itself.
    std::int64_t links() { return value<std::int64_t>("SELECT COUNT(*) FROM note_tags"); }
};

// The fixed end of every name clash message. The tests put the part with the clashing name and its
// path in front of it.
const std::string kClashTail = "。标签名在整个Velmora内不能重复 —— 跨设备同步按名字识别标签";

// The seeding order differs from the expected order on purpose: parent is inserted before Top and
// B before a, so listing by id would fail. Top-level tags come first by sort_order (0, 1000,
// 2000), then the children of parent.
TEST_F(Tags, ListOrdersByGroupThenOrderThenNameAndCountsVisibleNotes) {
    EXPECT_EQ(ok("list_tags"), json::array());
    auto parent = tag("parent", std::nullopt, 1000);
    auto top = tag("Top", std::nullopt, 0);
    auto b = tag("B", parent, 0);
    auto a = tag("a", parent, 0);  // equal order: case-blind name order puts a first
    auto unused = tag("unused", std::nullopt, 2000);
    exec("UPDATE tags SET color = 'blue' WHERE id = ?1", a);

    // Three links that do count: daily and encrypted notes are visible here, which gives a its
    // note_count of 3.
    link(note("plain"), a);
    link(note("daily", std::nullopt, {.daily = true}), a);
    link(note("encrypted", std::nullopt, {.encrypted = true}), a);
    // Each note has a single flag set, so the 0 expected for b shows that each flag is enough by
    // itself to keep a note out of the count.
    for (NoteFlags hidden_kind :
         {NoteFlags{.deleted = true}, NoteFlags{.hidden = true}, NoteFlags{.scratch = true}}) {
        link(note("invisible", std::nullopt, hidden_kind), b);
    }

    auto list = ok("list_tags");
    EXPECT_EQ(ids_of(list), (std::vector<std::int64_t>{top, parent, unused, a, b}));
    // The keys are compared as a sequence, so their order in the answer is checked as well.
    EXPECT_EQ(keys_of(list[3]),
              (std::vector<std::string>{"id", "name", "color", "note_count", "parent_id"}));
    EXPECT_EQ(list[3], json({{"id", a},
                             {"name", "a"},
                             {"color", "blue"},
                             {"note_count", 3},
                             {"parent_id", parent}}));
    // A tag whose notes are all invisible still has its row, with a count of 0.
    EXPECT_EQ(list[4]["note_count"], 0);
    EXPECT_TRUE(list[0]["parent_id"].is_null());
    EXPECT_TRUE(list[0]["color"].is_null());
}

TEST_F(Tags, TagsOfOneNoteAndOfManyNotes) {
    auto a = tag("a");
    auto b = tag("B");
    auto n5 = note("five");
    auto n6 = note("six", std::nullopt, {.deleted = true});  // any note answers its tags
    auto other = note("other");
    link(n6, a);
    link(n6, b);
    link(other, a);

    auto of_six = ok("get_note_tags", {{"noteId", n6}});
    // Upper case sorts before lower case by byte value, so B precedes a. list_tags above ignores
    // case and gives a, then B.
    EXPECT_EQ(ids_of(of_six), (std::vector<std::int64_t>{b, a}));  // binary order
    // Tag a is on the deleted note n6 and on the visible note other, so 1 is counted, not 2.
    EXPECT_EQ(of_six[1]["note_count"], 1);  // counted over visible notes only
    // An unknown note is answered with an empty list, not with an error.
    EXPECT_EQ(ok("get_note_tags", {{"noteId", 999}}), json::array());

    auto many = ok("get_tags_for_notes", {{"noteIds", {n5, n6}}});
    // n5 has no tags and so gets no key at all, rather than an empty list. Ids become text here
    // because JSON object keys are strings.
    ASSERT_EQ(keys_of(many), std::vector<std::string>{std::to_string(n6)});
    const auto& briefs = many[std::to_string(n6)];
    EXPECT_EQ(keys_of(briefs[0]), (std::vector<std::string>{"id", "name", "color"}));
    EXPECT_EQ(ids_of(briefs), (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(ok("get_tags_for_notes", {{"noteIds", json::array()}}), json::object());

    // The limit is on the entries sent, not on distinct notes: 1000 copies of one id pass and
    // yield one key, while 1001 entries holding just two distinct ids are refused.
    std::vector<std::int64_t> ids(1000, n6);
    EXPECT_EQ(keys_of(ok("get_tags_for_notes", {{"noteIds", ids}})).size(), 1u);
    ids.push_back(n5);
    EXPECT_EQ(error("get_tags_for_notes", {{"noteIds", ids}}), "一次最多查询 1000 条笔记的标签");
}

TEST_F(Tags, CreateTrimsPlacesLastAmongSiblingsAndRefusesTakenNames) {
    auto work = tag("工作");
    auto project = tag("项目", work);
    auto first = ok("create_tag", {{"name", " 第一 "}, {"color", " red "}, {"parentId", project}});
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"id", "name", "color", "note_count", "parent_id"}));
    EXPECT_EQ(first["name"], "第一");
    EXPECT_EQ(first["color"], " red ");  // kept exactly as sent
    EXPECT_EQ(first["note_count"], 0);
    EXPECT_EQ(first["parent_id"], project);
    auto second = ok("create_tag", {{"name", "第二"}, {"parentId", project}});
    auto third = ok("create_tag", {{"name", "第三"}, {"parentId", project}});
    // An empty group starts at 0 and each new tag goes 1000 past the last sibling: 0, 1000, 2000.
    EXPECT_EQ(sort_order(first["id"]), 0);
    EXPECT_EQ(sort_order(second["id"]), 1000);
    EXPECT_EQ(sort_order(third["id"]), 2000);
    EXPECT_TRUE(second["color"].is_null());
    // A top-level tag counts only top-level siblings (工作 at 0).
    EXPECT_EQ(sort_order(ok("create_tag", {{"name", "顶层"}})["id"]), 1000);

    // The name is trimmed before the clash check, and the check covers the whole table: the new
    // tag would be top-level, yet 项目 below 工作 blocks it. The path runs from the root to the
    // clashing tag itself.
    EXPECT_EQ(error("create_tag", {{"name", " 项目 "}}),
              "参数无效: 标签「项目」已存在（位于「工作/项目」）" + kClashTail);
    EXPECT_EQ(error("create_tag", {{"name", "第一"}, {"parentId", work}}),
              "参数无效: 标签「第一」已存在（位于「工作/项目/第一」）" + kClashTail);
    // The last entry is the ideographic space, which has to be trimmed like an ASCII one for the
    // name to count as empty.
    for (const char* blank : {"", "  ", "\u3000"}) {
        EXPECT_EQ(error("create_tag", {{"name", blank}}), "参数无效: 标签名称不能为空");
    }
    // Letter case makes a different name.
    EXPECT_TRUE(ok("create_tag", {{"name", "Top"}}).is_object());
    EXPECT_TRUE(ok("create_tag", {{"name", "top"}}).is_object());
}

TEST_F(Tags, RenameKeepsItsOwnNameAndRefusesAnothers) {
    auto five = tag("five");
    auto six = tag("six");
    // Trimmed, this is the tag's present name. The clash check has to leave out the row being
    // renamed, or this call would be refused.
    EXPECT_TRUE(ok("rename_tag", {{"id", five}, {"name", " five "}}).is_null());
    // For a top-level tag the path is just its own name.
    EXPECT_EQ(error("rename_tag", {{"id", five}, {"name", "six"}}),
              "参数无效: 标签「six」已存在（位于「six」）" + kClashTail);
    ok("rename_tag", {{"id", five}, {"name", "5"}});
    EXPECT_EQ(value<std::string>("SELECT name FROM tags WHERE id = ?1", five), "5");
    EXPECT_EQ(error("rename_tag", {{"id", 999}, {"name", "new"}}), "未找到: 标签 999 不存在");
    EXPECT_EQ(error("rename_tag", {{"id", six}, {"name", " "}}), "参数无效: 标签名称不能为空");
}

TEST_F(Tags, ClashPathStopsAtThirtyTwoLevelsAndFailsOnAMissingParent) {
    std::optional<std::int64_t> parent;
    // Builds one chain, L0 at the root down to L39, each tag the parent of the next.
    for (int level = 0; level < 40; ++level) parent = tag("L" + std::to_string(level), parent);
    auto message = error("create_tag", {{"name", "L39"}});
    // Both searches finding the same position means the path starts at L8. Counted up from the
    // clashing L39, L8 is the 32nd name (39 - 8 + 1), so the top eight are left out.
    EXPECT_EQ(message.find("位于「L8/L9/"), message.find("位于"));
    EXPECT_NE(message.find("/L39」"), std::string::npos);

    // The direct INSERT stores a parent id that no tag has. The path cannot be built from it, and
    // the command reports a database error instead of a shortened path.
    tag("dangling", 12345);
    // rfind with position 0 tests for a prefix; the text after it is left open.
    EXPECT_EQ(error("create_tag", {{"name", "dangling"}}).rfind("数据库错误: ", 0), 0u);
}

TEST_F(Tags, ColourIsTrimmedAndStoredWithoutAFormCheck) {
    auto id = tag("t");
    // Pairs of the value sent and the value stored. Blank text and null both clear the colour, and
    // spaces are trimmed, unlike in create_tag, which kept " red " as sent.
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {"  #ff0000 ", "#ff0000"}, {"blue", "blue"},        {"", std::nullopt},
        {"   ", std::nullopt},     {nullptr, std::nullopt},
    };
    for (const auto& [sent, stored] : cases) {
        // Put back before each case, so that a NULL has to come from this call and not from the
        // case before it.
        exec("UPDATE tags SET color = 'old' WHERE id = ?1", id);
        ok("set_tag_color", {{"id", id}, {"color", sent}});
        EXPECT_EQ(value<std::optional<std::string>>("SELECT color FROM tags WHERE id = ?1", id),
                  stored)
            << sent;
    }
    EXPECT_EQ(error("set_tag_color", {{"id", 999}, {"color", "red"}}), "未找到: 标签 999 不存在");
}

TEST_F(Tags, ParentChangesRefuseLoopsAndGoToTheEndOfTheNewGroup) {
    auto a = tag("A", std::nullopt, 0);
    auto child = tag("child", a);
    auto grandchild = tag("grandchild", child);
    auto other = tag("other", std::nullopt, 5000);
    auto other_kid = tag("kid", other, 3000);

    EXPECT_EQ(error("set_tag_parent", {{"id", a}, {"parentId", a}}),
              "参数无效: 不能把标签设为它自己的父级");
    // The target is two levels down, so a check of direct children alone would not find it.
    EXPECT_EQ(error("set_tag_parent", {{"id", a}, {"parentId", grandchild}}),
              "参数无效: 目标父标签是当前标签的子孙，会形成循环依赖");
    EXPECT_EQ(error("set_tag_parent", {{"id", a}, {"parentId", 999}}), "未找到: 父标签 999 不存在");
    EXPECT_EQ(error("set_tag_parent", {{"id", 998}}), "未找到: 标签 998 不存在");

    ok("set_tag_parent", {{"id", a}, {"parentId", other}});
    EXPECT_EQ(parent_of(a), other);
    // The last child of other stands at 3000, so the newcomer gets 4000.
    EXPECT_EQ(sort_order(a), 4000);
    EXPECT_EQ(parent_of(grandchild), child);  // the subtree moves along
    // Without a parentId the tag goes to the top level, where other at 5000 is the last, hence
    // 6000 below.
    ok("set_tag_parent", {{"id", a}});
    EXPECT_EQ(parent_of(a), std::nullopt);
    EXPECT_EQ(sort_order(a), 6000);
    // The same parent again: to the end of its group, itself not counted.
    ok("set_tag_parent", {{"id", other_kid}, {"parentId", other}});
    // A has left, so without the moved tag the group is empty and numbering starts at 0. Counting
    // the tag itself would give 4000.
    EXPECT_EQ(sort_order(other_kid), 0);
}

TEST_F(Tags, ParentCheckEndsOnAStoredLoop) {
    auto x = tag("X");
    auto y = tag("Y", x);
    // Written with SQL because set_tag_parent refuses to make such a loop.
    exec("UPDATE tags SET parent_id = ?1 WHERE id = ?2", y, x);  // x <-> y
    auto z = tag("Z");
    EXPECT_EQ(error("set_tag_parent", {{"id", x}, {"parentId", y}}),
              "参数无效: 目标父标签是当前标签的子孙，会形成循环依赖");
    // Z is no descendant of X. A search down from X would not meet it and would circle between X
    // and Y for ever unless it stopped at rows already seen. The move also undoes the loop, as X
    // now hangs below Z.
    EXPECT_TRUE(ok("set_tag_parent", {{"id", x}, {"parentId", z}}).is_null());
}

TEST_F(Tags, ReorderNumbersInStepsOfAThousand) {
    auto a = tag("a", std::nullopt, 7);
    auto b = tag("b", std::nullopt, 8);
    auto c = tag("c", std::nullopt, 9);
    // The position in the list times 1000 is stored. The unknown id 999 is no error but still uses
    // up its place, so b gets 3000 and not 2000.
    ok("reorder_tags", {{"orderedIds", {c, a, 999, b}}});
    EXPECT_EQ(sort_order(c), 0);
    EXPECT_EQ(sort_order(a), 1000);
    EXPECT_EQ(sort_order(b), 3000);
    EXPECT_TRUE(ok("reorder_tags", {{"orderedIds", json::array()}}).is_null());
}

TEST_F(Tags, DeleteLiftsChildrenAndLeavesNotesUntouched) {
    auto parent = tag("parent");
    auto c1 = tag("c1", parent, 1000);
    auto c2 = tag("c2", parent, 2000);
    auto grandchild = tag("gc", c1);
    auto n = note("n");
    link(n, parent);
    link(n, c1);
    // Comes after the links, so that the time checked below can only have been changed by
    // delete_tag.
    age(n);

    EXPECT_TRUE(ok("delete_tag", {{"id", parent}}).is_null());
    // The children take over the deleted tag's own parent, which here is none. They keep their
    // sort_order, and the grandchild stays below c1.
    EXPECT_EQ(parent_of(c1), std::nullopt);
    EXPECT_EQ(parent_of(c2), std::nullopt);
    EXPECT_EQ(sort_order(c2), 2000);
    EXPECT_EQ(parent_of(grandchild), c1);
    // The link to the deleted tag is gone; the one to c1 remains.
    EXPECT_EQ(links(), 1);
    EXPECT_EQ(updated_at(n), "2000-01-01 00:00:00");
    EXPECT_EQ(error("delete_tag", {{"id", parent}}),
              "未找到: 标签 " + std::to_string(parent) + " 不存在");
}

TEST_F(Tags, LinkingTouchesANoteOnlyWhenItsTagsChange) {
    auto t = tag("t");
    auto n = note("n");
    age(n);
    EXPECT_TRUE(ok("add_tag_to_note", {{"noteId", n}, {"tagId", t}}).is_null());
    EXPECT_NE(updated_at(n), "2000-01-01 00:00:00");
    age(n);
    // The link exists already: the call succeeds, adds no second row and leaves the update time
    // alone.
    ok("add_tag_to_note", {{"noteId", n}, {"tagId", t}});
    EXPECT_EQ(updated_at(n), "2000-01-01 00:00:00");
    EXPECT_EQ(links(), 1);

    ok("remove_tag_from_note", {{"noteId", n}, {"tagId", t}});
    EXPECT_NE(updated_at(n), "2000-01-01 00:00:00");
    age(n);
    EXPECT_TRUE(ok("remove_tag_from_note", {{"noteId", n}, {"tagId", t}}).is_null());
    EXPECT_EQ(updated_at(n), "2000-01-01 00:00:00");

    // A missing note and a missing tag both come back as database errors, not as the 未找到 text that
    // other commands give, and neither leaves a link behind.
    EXPECT_EQ(error("add_tag_to_note", {{"noteId", 999}, {"tagId", t}}).rfind("数据库错误: ", 0),
              0u);
    EXPECT_EQ(error("add_tag_to_note", {{"noteId", n}, {"tagId", 999}}).rfind("数据库错误: ", 0),
              0u);
    EXPECT_EQ(links(), 0);
}

TEST_F(Tags, BatchCountsNewLinksTouchesChangedNotesAndIsAllOrNothing) {
    auto t7 = tag("seven");
    auto t8 = tag("eight");
    auto n1 = note("one");
    auto n2 = note("two");
    auto untouched = note("three");
    link(n1, t7);
    for (auto id : {n1, n2, untouched}) age(id);

    // Of the four distinct pairs, n1 with t7 is already linked and the repeated n2 adds nothing,
    // so 3 links are new and the table holds 1 + 3 = 4.
    EXPECT_EQ(ok("add_tags_to_notes_batch", {{"noteIds", {n1, n2, n2}}, {"tagIds", {t7, t8}}}), 3);
    EXPECT_EQ(links(), 4);
    EXPECT_NE(updated_at(n1), "2000-01-01 00:00:00");
    EXPECT_NE(updated_at(n2), "2000-01-01 00:00:00");
    EXPECT_EQ(updated_at(untouched), "2000-01-01 00:00:00");

    // An empty list on either side is a valid call that links nothing.
    EXPECT_EQ(ok("add_tags_to_notes_batch", {{"noteIds", json::array()}, {"tagIds", {t7}}}), 0);
    EXPECT_EQ(ok("add_tags_to_notes_batch", {{"noteIds", {n1}}, {"tagIds", json::array()}}), 0);

    // The missing tag fails after untouched got t7: nothing of the call stays.
    EXPECT_EQ(error("add_tags_to_notes_batch", {{"noteIds", {untouched}}, {"tagIds", {t7, 999}}})
                  .rfind("数据库错误: ", 0),
              0u);
    EXPECT_EQ(links(), 4);
    EXPECT_EQ(updated_at(untouched), "2000-01-01 00:00:00");
}

// Reading and writing commands give the same bare text, without the prefix of other database
// errors. The tag to delete does exist, so the lock is the one reason for the refusal.
TEST_F(Tags, PoisonedLockIsAnsweredWithItsText) {
    auto t = tag("t");
    poison_db();
    EXPECT_EQ(error("list_tags"), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("create_tag", {{"name", "x"}}), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("delete_tag", {{"id", t}}), "poisoned lock: another task failed inside");
}

}  // namespace
