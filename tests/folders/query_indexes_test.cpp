// The indexes behind the folder tree and tag list: present after every open,
// also on a file that was already at the current version without them, and
// chosen by the two list statements, so that neither reads a note's row.
#include <gtest/gtest.h>

#include "database/schema.h"
#include "db_fixture.h"

namespace {

using velmora::database::DbHandle;
using velmora::database::lock_conn;

class QueryIndexes : public test_support::DbTest {
  protected:
    // The detail column of the statement's query plan, one line per step.
    std::string plan(const std::string& sql) {
        auto g = lock_conn(*db_);
        auto stmt = (*g)->prepare("EXPLAIN QUERY PLAN " + sql);
        EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
        std::string out;
        while (stmt && stmt->step().value_or(false)) {
            out += stmt->get<std::string>(3).value_or("?") + "\n";
        }
        return out;
    }
};

TEST_F(QueryIndexes, AreAddedToAnExistingFileWithoutChangingItsVersion) {
    exec("DROP INDEX idx_notes_folder_visible");
    exec("DROP INDEX idx_note_tags_tag_note");
    exec("DROP INDEX idx_notes_visible_flags");
    db_.reset();
    auto reopened = DbHandle::open(dir_.file("app.db"));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    db_ = std::move(*reopened);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                  "('idx_notes_folder_visible', 'idx_note_tags_tag_note', "
                                  "'idx_notes_visible_flags')"),
              3);
    EXPECT_EQ(value<std::int64_t>("PRAGMA user_version"),
              velmora::database::schema::kCurrentVersion);
}

TEST_F(QueryIndexes, TheListStatementsUseThem) {
    auto tree = plan(
        "SELECT f.id, (SELECT COUNT(*) FROM notes WHERE folder_id = f.id AND is_deleted = 0 AND "
        "is_daily = 0 AND is_hidden = 0 AND is_scratch = 0) FROM folders f ORDER BY f.sort_order, "
        "f.name");
    EXPECT_NE(tree.find("idx_notes_folder_visible"), std::string::npos) << tree;
    auto tags = plan(
        "SELECT t.id, COUNT(n.id) FROM tags t LEFT JOIN note_tags nt ON t.id = nt.tag_id "
        "LEFT JOIN notes n ON nt.note_id = n.id AND n.is_deleted = 0 AND n.is_hidden = 0 AND "
        "n.is_scratch = 0 GROUP BY t.id");
    EXPECT_NE(tags.find("COVERING INDEX idx_note_tags_tag_note"), std::string::npos) << tags;
    EXPECT_NE(tags.find("COVERING INDEX idx_notes_visible_flags"), std::string::npos) << tags;
}

}  // namespace
