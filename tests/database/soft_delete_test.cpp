// soft_delete_note: a live note goes to the trash once; the answer says
// whether a row changed.
#include <gtest/gtest.h>

#include "database/notes.h"
#include "db_fixture.h"

namespace {

using velmora::database::notes::soft_delete_note;

class SoftDeleteTest : public test_support::DbTest {};

TEST_F(SoftDeleteTest, MovesALiveNoteToTheTrashOnce) {
    std::int64_t id = exec("INSERT INTO notes (title, content) VALUES ('a', 'x')");
    auto first = soft_delete_note(*db_, id);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(*first);
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", id), 1);
    // deleted_at is the local time in the "YYYY-MM-DD HH:MM:SS" form.
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT deleted_at = datetime(deleted_at) FROM notes WHERE id = ?1", id),
              1);
    std::string stamp = value<std::string>("SELECT deleted_at FROM notes WHERE id = ?1", id);

    auto again = soft_delete_note(*db_, id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(value<std::string>("SELECT deleted_at FROM notes WHERE id = ?1", id), stamp);

    auto missing = soft_delete_note(*db_, id + 100);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(SoftDeleteTest, APoisonedLockIsTheError) {
    poison();
    auto r = soft_delete_note(*db_, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "poisoned lock: another task failed inside");
}

}  // namespace
