// The task category commands through the dispatcher on a real database file:
// the name rule, colours and stable ids of new categories, the parent check
// (also on stored rows that already hold a cycle or a very deep chain),
// partial updates, the delete that moves children up and leaves tasks
// uncategorised, and the lenient list over rows with damaged text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/task_categories.h"
#include "json_helpers.h"
#include "state_fixture.h"

namespace {

using json = nlohmann::json;
using test_support::ids_of;

// Counts pieces, not bytes: repeat("中", 30) is 30 characters but 90 bytes, which is what the name
// limit cases depend on.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Accepts only the 8-4-4-4-12 layout with lower-case hex digits; an upper-case id fails. The
// length test comes first, so the fixed positions read later exist.
bool is_lower_v4_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 holds the version digit, which must be 4, and position 19 the variant digit,
    // which must be 8, 9, a or b.
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

class CategoryCommands : public test_support::StateCommandTest {
  protected:
    std::int64_t create(json input) {
        return ok("create_task_category", {{"input", std::move(input)}}).get<std::int64_t>();
    }
    // Without a parent the key is left out altogether instead of being sent as null.
    std::int64_t create_under(const std::string& name, std::optional<std::int64_t> parent) {
        json input = {{"name", name}};
        if (parent) input["parent_id"] = *parent;
        return create(input);
    }
    json update(std::int64_t id, json input) {
        return ok("update_task_category", {{"id", id}, {"input", std::move(input)}});
    }
    // Reads the column straight from the table, so parent checks do not depend on the list
    // command. A top-level category gives nullopt.
    std::optional<std::int64_t> parent_of(std::int64_t id) {
        return value<std::optional<std::int64_t>>(
            "SELECT parent_id FROM task_categories WHERE id = ?1", id);
    }
    std::int64_t category_count() {
        return value<std::int64_t>("SELECT COUNT(*) FROM task_categories");
    }
    // Inserts directly, with an old fixed updated_at, so that a later write that refreshes the
    // timestamp can be noticed. The deleted flag makes a row that is only marked as deleted and
    // still holds its category.
    std::int64_t task_in(std::optional<std::int64_t> category, bool deleted = false) {
        return exec(
            "INSERT INTO tasks (title, category_id, is_deleted, updated_at) "
            "VALUES ('t', ?1, ?2, '2000-01-01 00:00:00')",
            category, std::int64_t{deleted ? 1 : 0});
    }
    std::optional<std::int64_t> category_of_task(std::int64_t task) {
        return value<std::optional<std::int64_t>>("SELECT category_id FROM tasks WHERE id = ?1",
                                                  task);
    }
};

TEST_F(CategoryCommands, CreateStoresTheTrimmedNameWithDefaultsAndAFreshStableId) {
    // The name is padded with a plain space, an ideographic space and a tab, and trimming has to
    // remove them all. The unknown key must not cause a refusal.
    auto id = create({{"name", " \u3000工作\t"}, {"ignored_key", 1}});
    auto list = ok("list_task_categories");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["name"], "工作");
    EXPECT_EQ(list[0]["color"], "#1677ff");
    EXPECT_TRUE(list[0]["icon"].is_null());
    EXPECT_EQ(list[0]["sort_order"], 0);
    EXPECT_TRUE(list[0]["parent_id"].is_null());
    EXPECT_TRUE(is_lower_v4_uuid(list[0]["stable_uuid"].get<std::string>()))
        << list[0]["stable_uuid"];

    // A sort order of -3 puts this later category ahead of the first one, which has the default 0;
    // the list order below relies on that.
    auto other = create({{"name", "生活"}, {"icon", "🏠"}, {"sort_order", -3}});
    EXPECT_NE(value<std::string>("SELECT stable_uuid FROM task_categories WHERE id = ?1", other),
              list[0]["stable_uuid"].get<std::string>());
    EXPECT_EQ(ids_of(ok("list_task_categories")), (std::vector<std::int64_t>{other, id}));

    // The trimmed name is what collides, whatever the parent.
    EXPECT_EQ(
        error("create_task_category", {{"input", {{"name", "  工作  "}, {"parent_id", other}}}}),
        "参数无效: 分类名称「工作」已存在");
    // The refused create must leave no row behind.
    EXPECT_EQ(category_count(), 2);
}

TEST_F(CategoryCommands, ColourOfANewCategory) {
    struct Case {
        json color;
        std::string stored;
    };
    // A colour that is blank after trimming falls back to the default, but trimming only decides
    // that: " #ff0000 " is stored with its spaces. The text is not checked as a colour either, so
    // "red" passes.
    const std::vector<Case> cases = {
        {nullptr, "#1677ff"},       {"", "#1677ff"}, {"  \u3000 ", "#1677ff"},
        {" #ff0000 ", " #ff0000 "}, {"red", "red"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Names must be unique, so each case gets its own: c1, c2 and so on.
        json input = {{"name", "c" + std::to_string(++n)}};
        // The null case stands for a missing key, so nothing is sent for it.
        if (!c.color.is_null()) input["color"] = c.color;
        auto id = create(input);
        EXPECT_EQ(value<std::string>("SELECT color FROM task_categories WHERE id = ?1", id),
                  c.stored)
            << c.color;
    }
    // An update stores the colour exactly as sent, the empty text too.
    auto id = create({{"name", "x"}});
    // Create would have turned this empty text into the default colour; update must not.
    EXPECT_EQ(update(id, {{"color", ""}}), true);
    EXPECT_EQ(value<std::string>("SELECT color FROM task_categories WHERE id = ?1", id), "");
}

TEST_F(CategoryCommands, NameRuleOnCreateAndUpdate) {
    struct Case {
        std::string name;
        std::string stored;   // the trimmed name when accepted
        std::string refusal;  // empty: accepted
    };
    const std::string too_long = "参数无效: 分类名称不能超过 30 字";
    const std::string empty = "参数无效: 分类名称不能为空";
    // The limit counts code points. Thirty emoji pass although they take 120 bytes and 60 UTF-16
    // units, while 31 plain letters fail at 31 bytes. Padding does not count: 30 characters with
    // spaces around them are accepted and stored trimmed.
    const std::vector<Case> cases = {
        {repeat("中", 30), repeat("中", 30), ""},  // 90 bytes
        {repeat("中", 31), "", too_long},
        {repeat("😀", 30), repeat("😀", 30), ""},  // 120 bytes, 60 UTF-16 units
        {repeat("a", 29) + "é", repeat("a", 29) + "é", ""},
        {repeat("a", 31), "", too_long},
        {"  " + repeat("字", 30) + "\u3000", repeat("字", 30), ""},  // counted after trimming
        {"", "", empty},
        {"   ", "", empty},
        {"\u3000\t\n", "", empty},
    };
    // One category stays through the whole table as the target of the updates, so each name goes
    // through both commands.
    auto existing = create({{"name", "existing"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal.empty()) {
            auto id = create({{"name", c.name}});
            EXPECT_EQ(value<std::string>("SELECT name FROM task_categories WHERE id = ?1", id),
                      c.stored);
            // The new row has to go before the update, or the same name would be refused as taken.
            // The accepted names in the table differ from one another, so the name left on the
            // existing category does not block the next create.
            exec("DELETE FROM task_categories WHERE id = ?1", id);
            EXPECT_EQ(update(existing, {{"name", c.name}}), true);
            EXPECT_EQ(
                value<std::string>("SELECT name FROM task_categories WHERE id = ?1", existing),
                c.stored);
        } else {
            EXPECT_EQ(error("create_task_category", {{"input", {{"name", c.name}}}}), c.refusal);
            EXPECT_EQ(
                error("update_task_category", {{"id", existing}, {"input", {{"name", c.name}}}}),
                c.refusal);
        }
    }
    // Only the category made before the loop is left, so no refused create stored a row.
    EXPECT_EQ(category_count(), 1);
}

TEST_F(CategoryCommands, RenameToATakenNameQuotesTheTrimmedName) {
    auto a = create({{"name", "A"}});
    // The id is not needed; this row only occupies the name B.
    create({{"name", "B"}});
    // The padded " B " collides with the stored B, and the message quotes the trimmed form.
    EXPECT_EQ(error("update_task_category", {{"id", a}, {"input", {{"name", " B "}}}}),
              "参数无效: 分类名称「B」已存在");
    EXPECT_EQ(value<std::string>("SELECT name FROM task_categories WHERE id = ?1", a), "A");
    // Names compare exactly: another case is another name.
    EXPECT_EQ(update(a, {{"name", "b"}}), true);
}

TEST_F(CategoryCommands, ParentMustExistAndMustNotBeTheCategoryOrBelowIt) {
    // Builds the chain A > B > C that the moves below try to bend.
    auto a = create_under("A", std::nullopt);
    auto b = create_under("B", a);
    auto c = create_under("C", b);
    EXPECT_EQ(parent_of(c), b);

    // An unknown parent is refused before a row is written, as the unchanged count of 3 shows.
    EXPECT_EQ(error("create_task_category", {{"input", {{"name", "D"}, {"parent_id", 999}}}}),
              "参数无效: 父分类不存在");
    EXPECT_EQ(category_count(), 3);

    const std::string refused = "参数无效: 不能把分类移到它自己或它的子分类下";
    // The targets are the category itself, its child and its grandchild. Going up from them, A is
    // met after 0, 1 and 2 steps, so a check of the direct parent alone would miss the last one.
    for (auto target : {a, b, c}) {
        EXPECT_EQ(error("update_task_category", {{"id", a}, {"input", {{"parent_id", target}}}}),
                  refused)
            << target;
    }
    EXPECT_EQ(error("update_task_category", {{"id", b}, {"input", {{"parent_id", 999}}}}),
              "参数无效: 父分类不存在");
    // A refused move changes nothing else of the same input either.
    EXPECT_EQ(
        error("update_task_category", {{"id", b}, {"input", {{"name", "B2"}, {"parent_id", c}}}}),
        refused);
    EXPECT_EQ(value<std::string>("SELECT name FROM task_categories WHERE id = ?1", b), "B");
    // The three refused moves of A left it at the top level.
    EXPECT_EQ(parent_of(a), std::nullopt);

    // Moving up or sideways is fine; clearing wins over a parent and skips the check.
    EXPECT_EQ(update(c, {{"parent_id", a}}), true);
    EXPECT_EQ(parent_of(c), a);
    // B as its own parent would be refused if the parent were looked at, so success shows that the
    // clear flag is handled first.
    EXPECT_EQ(update(b, {{"parent_id", b}, {"clear_parent", true}}), true);
    EXPECT_EQ(parent_of(b), std::nullopt);
}

TEST_F(CategoryCommands, ParentWalkOnStoredCyclesAndDeepChains) {
    // Rows the commands never write: x and y are each other's parent.
    auto x = exec("INSERT INTO task_categories (name) VALUES ('x')");
    auto y = exec("INSERT INTO task_categories (name, parent_id) VALUES ('y', ?1)", x);
    // The loop can only be closed once both ids exist: x is inserted without a parent, y points to
    // x, and then x is pointed at y.
    exec("UPDATE task_categories SET parent_id = ?1 WHERE id = ?2", y, x);
    auto z = create({{"name", "z"}});
    // Going up from y gives x, y, x and so on without reaching a top, so the check must notice the
    // repetition instead of waiting for an empty parent.
    EXPECT_EQ(update(z, {{"parent_id", y}}), true);  // the walk ends, z is not in the loop
    // Here the moved category is in the loop: the parent of y is x itself, so the move is refused
    // although the row already holds this very parent.
    EXPECT_EQ(error("update_task_category", {{"id", x}, {"input", {{"parent_id", y}}}}),
              "参数无效: 不能把分类移到它自己或它的子分类下");

    // A chain of 1500 categories, 1 at the top: its top may not go under its
    // bottom, however far below that is.
    exec("DELETE FROM task_categories");
    // Row i gets parent i - 1, so row 1500 lies 1499 levels below row 1. The ids are given
    // explicitly, which is why the looped rows had to be deleted first.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
        "INSERT INTO task_categories (id, name, parent_id) "
        "SELECT i, 'c' || i, CASE WHEN i = 1 THEN NULL ELSE i - 1 END FROM n");
    EXPECT_EQ(error("update_task_category", {{"id", 1}, {"input", {{"parent_id", 1500}}}}),
              "参数无效: 不能把分类移到它自己或它的子分类下");
    EXPECT_EQ(parent_of(1), std::nullopt);
    // The opposite move is legal: row 1 has no parent, so row 1500 is not above it.
    EXPECT_EQ(update(1500, {{"parent_id", 1}}), true);
}

TEST_F(CategoryCommands, PartialUpdates) {
    // The icon and colour are set here so that the cases can show which values survive.
    auto a = create({{"name", "A"}, {"icon", "i"}, {"color", "#000"}});
    auto parent = create({{"name", "P"}});
    struct Case {
        const char* what;
        json input;
        bool changed;
    };
    // The cases run in order on the same category and their effects add up. Null values and false
    // clear flags count as nothing to change and answer false. In the array form only the first
    // value, the name, is given; its nulls and false flags must leave the earlier sort order and
    // parent alone.
    const std::vector<Case> cases = {
        {"no recognised key", {{"unknown", 1}}, false},
        {"nothing", json::object(), false},
        {"nulls only", {{"name", nullptr}, {"icon", nullptr}}, false},
        {"clear flags false only", {{"clear_icon", false}, {"clear_parent", false}}, false},
        {"clear wins over an icon", {{"icon", "new"}, {"clear_icon", true}}, true},
        {"sort order", {{"sort_order", 7}}, true},
        {"parent", {{"parent_id", parent}}, true},
        {"array form", json::array({"A2", nullptr, nullptr, false, nullptr, nullptr, false}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(update(a, c.input), c.changed) << c.what;
    // The category now has sort order 7 and P still has 0, so it is the second entry.
    auto row = ok("list_task_categories")[1];
    EXPECT_EQ(row["name"], "A2");
    EXPECT_EQ(row["color"], "#000");
    // The old icon "i" is gone and "new" was not stored, because the clear flag beat the icon sent
    // with it.
    EXPECT_TRUE(row["icon"].is_null());
    EXPECT_EQ(row["sort_order"], 7);
    EXPECT_EQ(row["parent_id"], parent);

    // An unknown id is not an error: the command answers false, also when the input only clears a
    // field.
    EXPECT_EQ(update(999, {{"name", "nobody"}}), false);
    EXPECT_EQ(update(999, {{"clear_parent", true}}), false);
}

TEST_F(CategoryCommands, DeleteMovesChildrenUpAndLeavesTasksUncategorised) {
    // Builds the chain A > B > C > D, so that deleting B shows what happens one and two levels
    // below it.
    auto a = create_under("A", std::nullopt);
    auto b = create_under("B", a);
    auto c = create_under("C", b);
    auto d = create_under("D", c);
    auto task_b = task_in(b);
    // A task marked as deleted still refers to its category, so it has to be released as well.
    auto deleted_task_b = task_in(b, true);
    auto task_c = task_in(c);

    EXPECT_EQ(ok("delete_task_category", {{"id", b}}), true);
    EXPECT_EQ(parent_of(c), a);  // moved up to B's parent
    EXPECT_EQ(parent_of(d), c);  // grandchildren stay where they were
    EXPECT_EQ(category_of_task(task_b), std::nullopt);
    EXPECT_EQ(category_of_task(deleted_task_b), std::nullopt);
    // Only tasks directly in the deleted category lose it; a task in the child keeps its own.
    EXPECT_EQ(category_of_task(task_c), c);
    // The foreign key clears the category; no statement touches the task.
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM tasks WHERE id = ?1", task_b),
              "2000-01-01 00:00:00");

    // C hangs directly under A since B was deleted, so it now takes over A's empty parent.
    EXPECT_EQ(ok("delete_task_category", {{"id", a}}), true);
    EXPECT_EQ(parent_of(c), std::nullopt);  // children of a top-level category become top-level
    // A repeated delete finds no row and answers false, the same answer as for an id that was
    // never there.
    EXPECT_EQ(ok("delete_task_category", {{"id", a}}), false);
    EXPECT_EQ(ok("delete_task_category", {{"id", 999}}), false);
    // Deleting two ancestors removed neither descendant.
    EXPECT_EQ(ids_of(ok("list_task_categories")), (std::vector<std::int64_t>{c, d}));
}

TEST_F(CategoryCommands, ListReadsDamagedTextWithReplacementCharacters) {
    auto good = create({{"name", "good"}});
    // "中" cut after its first byte, then a stray continuation byte.
    auto bad = exec(
        "INSERT INTO task_categories (name, color, icon, sort_order) "
        "VALUES (CAST(X'41E4B8' AS TEXT), '#fff', CAST(X'80' AS TEXT), 1)");
    // The capture has to exist before the list runs, because reading the damaged rows is what
    // writes the log lines.
    test_support::LogCapture logs;
    auto list = ok("list_task_categories");
    ASSERT_EQ(ids_of(list), (std::vector<std::int64_t>{good, bad}));
    // The bytes E4 B8 are an unfinished sequence and become one replacement character together,
    // not one each. The lone 80 in the icon becomes one too.
    EXPECT_EQ(list[1]["name"], "A\uFFFD");
    EXPECT_EQ(list[1]["icon"], "\uFFFD");
    EXPECT_EQ(list[1]["color"], "#fff");
    // The log names the table and the column, so each damaged column can be told apart.
    EXPECT_TRUE(logs.contains("task_categories.name"));
    EXPECT_TRUE(logs.contains("task_categories.icon"));
    // The damaged row is left as it was, and the check that reads the list still works.
    EXPECT_EQ(value<std::int64_t>("SELECT length(CAST(name AS BLOB)) FROM task_categories "
                                  "WHERE id = ?1",
                                  bad),
              3);
    // The damaged row must also be usable as a parent.
    EXPECT_EQ(update(good, {{"parent_id", bad}}), true);
}

TEST_F(CategoryCommands, ArgumentsAndALockedDatabase) {
    struct Case {
        const char* command;
        json payload;
        std::string answer;
    };
    // The answers distinguish a missing argument, a missing field inside the input and a value of
    // the wrong type. 2147483648 is one more than the largest 32-bit integer, so it is refused as
    // out of range instead of wrapping to a negative sort order.
    const std::vector<Case> cases = {
        {"create_task_category",
         {{"input", {{"color", "#fff"}}}},
         "invalid args `input` for command `create_task_category`: missing field `name`"},
        {"create_task_category",
         {{"input", {{"name", "n"}, {"sort_order", 2147483648LL}}}},
         "invalid args `input` for command `create_task_category`: invalid value: integer "
         "`2147483648`, expected i32"},
        {"create_task_category", json::object(),
         "invalid args `input` for command `create_task_category`: command create_task_category "
         "missing required key input"},
        {"update_task_category",
         {{"input", json::object()}},
         "invalid args `id` for command `update_task_category`: command update_task_category "
         "missing required key id"},
        {"update_task_category",
         {{"id", 1}, {"input", {{"clear_icon", "yes"}}}},
         "invalid args `input` for command `update_task_category`: invalid type: string "
         "\"yes\", expected a boolean"},
        {"delete_task_category",
         {{"id", "1"}},
         "invalid args `id` for command `delete_task_category`: invalid type: string \"1\", "
         "expected i64"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.command, c.payload), c.answer) << c.payload;
    // The malformed creates were refused before a row was stored.
    EXPECT_EQ(category_count(), 0);

    // The category must be created before the lock is poisoned, since nothing can be written
    // through the commands afterwards. It also gives update and delete an existing id, so the lock
    // is the only reason to fail.
    auto id = create({{"name", "n"}});
    poison_db();
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(error("list_task_categories"), poisoned);
    EXPECT_EQ(error("create_task_category", {{"input", {{"name", "m"}}}}), poisoned);
    EXPECT_EQ(error("update_task_category", {{"id", id}, {"input", {{"name", "m"}}}}), poisoned);
    EXPECT_EQ(error("delete_task_category", {{"id", id}}), poisoned);
}

TEST(CategoryNameTaken, OnlyConstraintFailuresBecomeTheNameMessage) {
    using vl_core::sql::Error;
    struct Case {
        Error error;
        velmora::ErrorKind kind;
        std::string display;
    };
    // Unique and check failures both turn into the name message. A busy or corrupt database, or a
    // missing row, must stay a database error, or the user would be told that a free name is
    // taken. An empty display means the text is not compared.
    const std::vector<Case> cases = {
        {Error::from_code(SQLITE_CONSTRAINT_UNIQUE), velmora::ErrorKind::InvalidInput,
         "参数无效: 分类名称「家」已存在"},
        {Error::from_code(SQLITE_CONSTRAINT_CHECK), velmora::ErrorKind::InvalidInput,
         "参数无效: 分类名称「家」已存在"},
        {Error::from_code(SQLITE_BUSY), velmora::ErrorKind::Database, ""},
        {Error::from_code(SQLITE_CORRUPT), velmora::ErrorKind::Database, ""},
        {Error::no_rows(), velmora::ErrorKind::Database, ""},
    };
    for (const auto& c : cases) {
        auto mapped = velmora::database::tasks::category_name_taken_error(c.error, "家");
        // The numeric code is printed so that a failing case can be identified.
        EXPECT_EQ(mapped.kind(), c.kind) << c.error.code;
        if (!c.display.empty()) {
            EXPECT_EQ(mapped.display(), c.display);
        }
        if (c.kind == velmora::ErrorKind::Database) {
            // The optional has to hold a value before it is dereferenced on the next line; the
            // original code must survive the mapping.
            ASSERT_TRUE(mapped.sqlite().has_value());
            EXPECT_EQ(mapped.sqlite()->code, c.error.code);
        }
    }
}

}  // namespace
