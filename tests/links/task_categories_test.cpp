// The task category list read for the category commands and for sync.
#include "database/task_categories.h"

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace {

namespace tc = velmora::database::task_categories;
using json = nlohmann::ordered_json;

// Inserts rows with tied and distinct sort_order values, checks the order they are listed in and
// their JSON form, then the error text of a poisoned lock. Poisoning comes last because the list
// call fails after it.
class TaskCategories : public test_support::DbTest {};

TEST_F(TaskCategories, ListedByOrderThenIdWithTheirFields) {
    // Seeded categories may exist; count from what the schema left.
    exec("DELETE FROM task_categories");
    // b goes in before a, so it has the lower id and can be named as a's parent. Both have
    // sort_order 1: the tie falls to the id, where sorting by name would put a first.
    auto b = exec("INSERT INTO task_categories (name, sort_order, icon) VALUES ('b', 1, 'i')");
    auto a =
        exec("INSERT INTO task_categories (name, sort_order, parent_id) VALUES ('a', 1, ?1)", b);
    auto z = exec("INSERT INTO task_categories (name, sort_order, color) VALUES ('z', 0, '#000')");
    exec("UPDATE task_categories SET stable_uuid = NULL WHERE id = ?1", z);
    exec("UPDATE task_categories SET stable_uuid = 'u-b' WHERE id = ?1", b);

    auto list = tc::list_task_categories(*db_);
    ASSERT_TRUE(list.has_value()) << list.error().display();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, z);
    EXPECT_EQ((*list)[1].id, b);  // equal order: by id
    EXPECT_EQ((*list)[2].id, a);
    // Comparing dumped text checks the key order too. A null icon or parent_id is written as null,
    // but z's NULL stable_uuid leaves no key at all.
    EXPECT_EQ(tc::to_json((*list)[0]).dump(), json({{"id", z},
                                                    {"name", "z"},
                                                    {"color", "#000"},
                                                    {"icon", nullptr},
                                                    {"sort_order", 0},
                                                    {"created_at", (*list)[0].created_at},
                                                    {"parent_id", nullptr}})
                                                  .dump());
    auto with_uuid = tc::to_json((*list)[1]);
    EXPECT_EQ(with_uuid["stable_uuid"], "u-b");
    EXPECT_EQ(with_uuid["icon"], "i");
    // b was inserted without a color, so this is a default.
    EXPECT_EQ(with_uuid["color"], "#1677ff");
    EXPECT_EQ(tc::to_json((*list)[2])["parent_id"], b);

    poison();
    EXPECT_EQ(tc::list_task_categories(*db_).error().display(),
              "poisoned lock: another task failed inside");
}

}  // namespace
